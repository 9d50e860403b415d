// Runs a program under ptrace and kills it (SIGKILL) as it enters its N-th system call, as a crash
// at that moment would: for tests that a write operation cut short anywhere leaves a state that
// running it again completes. Only the program's first thread is traced; its output is discarded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orl::test {

struct KilledRun {
    bool killed = false; // SIGKILL was sent at the entry of system call `killAt`
    int exitCode = -1;   // the exit status when it ran to its end
    long syscalls = 0;   // system calls entered (up to the kill)
};

// Runs `program` with `args` and `environment` (as runProcess), killing it at the entry of its
// `killAt`-th system call (1-based, counted from the exec); 0 runs it to its end and counts.
// Throws std::runtime_error when it cannot be traced.
KilledRun runKilledAtSyscall(const std::string &program, const std::vector<std::string> &args,
                             const std::map<std::string, std::optional<std::string>> &environment,
                             long killAt);

} // namespace orl::test
