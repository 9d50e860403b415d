// The file system's clock in tests: ordering status-change times without fixed sleeps.
//
// File time stamps come from a coarse clock (a few milliseconds), so two files changed one after
// the other often get the same status-change time. waitForFileClockAfter returns once a change made
// now is stamped later than a given time.
#pragma once

#include <string>
#include <time.h>

namespace orl::test {

// The status-change time of `path` (not following a final link); a test failure and zero when it
// cannot be read.
struct timespec statusChangeTime(const std::string &path);

// Whether `a` is later than `b`.
bool isLater(const struct timespec &a, const struct timespec &b);

// Returns once the file system stamps a status change later than `time`: bumps the status-change
// time of a probe file in `directory` until it is later. Fails the test after 10 seconds.
void waitForFileClockAfter(const std::string &directory, const struct timespec &time);

} // namespace orl::test
