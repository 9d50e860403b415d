// Runs a program to completion and collects its standard output, standard error and exit status.
// For tests of command-line tools.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orl::test {

struct ProcessResult {
    int exitCode = -1; // the exit status, or -1 when the program was killed by a signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` (argv[1]...). `environment` entries are set in the child (an absent
// value unsets the variable); the rest of the environment is inherited. Throws
// std::runtime_error when the program cannot be started.
ProcessResult runProcess(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::optional<std::string>> &environment = {});

// The lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string &text);

} // namespace orl::test
