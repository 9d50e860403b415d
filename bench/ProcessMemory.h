// The resident-size figures that the memory rows of the benchmarks read, and the child process
// in which each row measures the rise of its peak.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace orl::bench {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"), or 0.
inline size_t statusBytes(const char *field) {
    std::FILE *file = std::fopen("/proc/self/status", "r");
    if (!file) return 0;
    char line[256];
    size_t kib = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kib = std::strtoull(line + n + 1, nullptr, 10);
    std::fclose(file);
    return kib * 1024;
}

// The rise of the peak resident size while `work` runs in a child process of its own, after
// `warmUp` (which loads what the work loads once, so that it is not counted) and after the peak
// was reset (/proc/self/clear_refs); absent when either fails or the peak cannot be reset.
template <class WarmUp, class Work> std::optional<size_t> peakRiseInChild(WarmUp warmUp, Work work) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (!warmUp()) _exit(2);
        int clear = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        if (clear < 0 || ::write(clear, "5", 1) != 1) _exit(3);
        ::close(clear);
        const size_t before = statusBytes("VmRSS");
        const bool done = work();
        const size_t peak = statusBytes("VmHWM");
        if (!done || peak < before) _exit(4);
        const size_t rise = peak - before;
        _exit(::write(fds[1], &rise, sizeof rise) == static_cast<ssize_t>(sizeof rise) ? 0 : 5);
    }
    ::close(fds[1]);
    size_t rise = 0;
    const bool got = ::read(fds[0], &rise, sizeof rise) == static_cast<ssize_t>(sizeof rise);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return rise;
}

} // namespace orl::bench
