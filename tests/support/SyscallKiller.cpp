/*
 * Forks a child that asks to be traced, stops itself and then execs the program, while the parent
 * sets the trace options during that stop. The parent then resumes the child from stop to stop,
 * counting system call entries once the exec has happened. The run ends when the child exits, dies
 * of a signal or reaches the chosen entry.
 */
#include "support/SyscallKiller.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orl::test {

KilledRun runKilledAtSyscall(const std::string &program, const std::vector<std::string> &args,
                             const std::map<std::string, std::optional<std::string>> &environment,
                             long killAt) {
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    // These pointers refer into argvStrings, which must stay unchanged until the exec.
    std::vector<char *> argv;
    for (auto &a : argvStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        for (auto &[name, value] : environment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // LeakSanitizer stops the process with ptrace at its exit, which a traced process cannot
        // allow: in a sanitizer build the traced program checks no leaks.
        const char *asan = getenv("ASAN_OPTIONS");
        // An existing value stays in front: "a=1" becomes "a=1:detect_leaks=0".
        const std::string options =
            std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Holds the child before its exec until the parent has set the options; without
        // PTRACE_O_TRACEEXEC in place the exec event would be missed and nothing counted.
        raise(SIGSTOP);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        throw std::runtime_error("child did not stop");
    // TRACESYSGOOD sets bit 0x80 in system call stops, which tells them from a plain SIGTRAP;
    // EXITKILL ends the child if the tracer dies.
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC)) !=
        0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        throw std::runtime_error("cannot trace the child");
    }
    KilledRun run;
    bool execed = false;
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(signal))) != 0)
            break;
        signal = 0;
        if (waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
            return run;
        }
        if (WIFSIGNALED(status)) return run;
        if (!WIFSTOPPED(status)) continue;
        const int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            if (!execed) continue;
            struct __ptrace_syscall_info info {};
            // Each call stops at entry and at exit; only entries count, so the exit of the exec
            // itself is passed over.
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0 ||
                info.op != PTRACE_SYSCALL_INFO_ENTRY)
                continue;
            ++run.syscalls;
            // With killAt 3, two calls have run and the third has not begun.
            if (killAt > 0 && run.syscalls == killAt) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                run.killed = true;
                return run;
            }
        } else if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
            execed = true;
        } else if (stop != SIGTRAP) {
            signal = stop; // delivered on resuming
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
}

} // namespace orl::test
