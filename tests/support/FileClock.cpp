/*
 * Orders files by status-change time and waits until the file system's clock has visibly advanced.
 * The wait creates a probe in the caller's directory, restamps it with chmod and compares each
 * stamp with the given time until one is later. Failures are reported to the running test and
 * never thrown, so callers carry on.
 */
#include "support/FileClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orl::test {

struct timespec statusChangeTime(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot lstat " << path;
        return {};
    }
    return st.st_ctim;
}

bool isLater(const struct timespec &a, const struct timespec &b) {
    // Nanoseconds count only when the seconds are equal: 6 s 100 ns is later than 5 s 900 ns.
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

void waitForFileClockAfter(const std::string &directory, const struct timespec &time) {
    const std::string probe = directory + "/.clock-probe";
    int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << probe;
        return;
    }
    close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The XOR alternates the mode between 0600 and 0700, so the owner keeps access while each
    // chmod updates the status-change time.
    for (mode_t mode = 0600; std::chrono::steady_clock::now() < deadline; mode ^= 0100) {
        if (chmod(probe.c_str(), mode) != 0) break;
        if (isLater(statusChangeTime(probe), time)) {
            unlink(probe.c_str());
            return;
        }
    }
    unlink(probe.c_str());
    ADD_FAILURE() << "the file-system clock did not move past the given time";
}

} // namespace orl::test
