// Running a piece of a test without the capabilities that let root bypass permission checks.
//
// CI runs as root, and root opens, creates and removes whatever it likes. To see a real EACCES a
// test runs its case through runDroppingPrivileges: the body runs in a forked child that has
// dropped CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from its effective, permitted and
// inheritable sets, its ambient set and its bounding set. The child checks that the drop took
// effect (a mode-0000 file it owns must refuse to open), runs the body, and sends every
// GoogleTest failure (and skip) back to the parent, which reports it as its own.
//
// The body runs in another process: what it changes in memory is lost; what it changes on disk
// stays. Use EXPECT_/ASSERT_ inside the body as usual. Only call these from a test's own thread,
// while no other thread of the test process is running.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orl::test {

// Why privileges cannot be dropped here, or absent when they can. Probes once per process.
std::optional<std::string> privilegeDropUnavailableReason();

// Runs `body` in a child without the DAC capabilities. Returns true when the body ran (its
// failures are then reported in this process), false when the drop was not possible; the test
// is then marked skipped with the reason and the caller should return.
bool runDroppingPrivileges(const std::function<void()> &body);

} // namespace orl::test

// Skips the current test when privileges cannot be dropped (use before expensive set-up).
#define ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED()                                                          \
    do {                                                                                                     \
        if (auto orlDropReason_ = ::orl::test::privilegeDropUnavailableReason())                             \
            GTEST_SKIP() << *orlDropReason_;                                                                 \
    } while (0)
