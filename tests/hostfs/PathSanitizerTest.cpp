/*
 * Checks that sanitizePath puts USER in place of the path component that names a user, and that
 * input it refuses yields an empty result. The table passes the home directory with each case, so
 * those cases do not depend on the environment. The last test leaves that argument out and
 * therefore sets HOME before the call. The single tests cover what a table of C strings cannot
 * hold, such as an embedded NUL, and other option bits.
 */
#include "hostfs/PathSanitizer.h"

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace {

using orl::kSanitizePathHideUserName;
using orl::sanitizePath;

struct SanitizeCase {
    const char *path;
    const char *home;
    const char *expected; // nullptr: no result
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SanitizeCase. It leaves out expected, which may be null.
void PrintTo(const SanitizeCase &c, std::ostream *os) {
    *os << '"' << c.path << "\" for home \"" << c.home << '"';
}

class PathSanitizerTable : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(PathSanitizerTable, HidesUserNames) {
    const auto &c = GetParam();
    auto result = sanitizePath(c.path, kSanitizePathHideUserName, c.home);
    // A null expectation asks for an empty result, which is not the same as an empty or unchanged
    // path.
    if (c.expected) {
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(*result, c.expected);
    } else {
        EXPECT_FALSE(result) << c.path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathSanitizerTable,
    ::testing::Values(
        // /home/NAME for any NAME, whole components only.
        SanitizeCase{"/home/alice/Documents/f", "/root", "/home/USER/Documents/f"},
        SanitizeCase{"/home/bob", "/root", "/home/USER"}, SanitizeCase{"/home", "/root", "/home"},
        SanitizeCase{"/homes/alice/f", "/root", "/homes/alice/f"},
        SanitizeCase{"/srv/home/alice", "/root", "/srv/home/alice"},
        SanitizeCase{"home/alice", "/root", "home/alice"},
        // The home directory's last component, where the path lies at or under the home.
        SanitizeCase{"/var/lib/carol/Library/x", "/var/lib/carol", "/var/lib/USER/Library/x"},
        SanitizeCase{"/var/lib/carol", "/var/lib/carol/", "/var/lib/USER"},
        SanitizeCase{"/var/lib/carolyn/x", "/var/lib/carol", "/var/lib/carolyn/x"},
        SanitizeCase{"/tmp/carol/x", "/var/lib/carol", "/tmp/carol/x"},
        SanitizeCase{"/home/dave/x", "/home/dave", "/home/USER/x"},
        // Separators stay as they stand; components are compared without the empty ones.
        SanitizeCase{"//home//erin///x/", "/root", "//home//USER///x/"},
        SanitizeCase{"/var//lib/carol", "/var/lib/carol", "/var//lib/USER"},
        // A home of "/" or a relative one hides nothing of its own.
        SanitizeCase{"/tmp/x", "/", "/tmp/x"}, SanitizeCase{"/tmp/x", "tmp", "/tmp/x"},
        SanitizeCase{"/tmp/x", "", "/tmp/x"},
        // No result.
        SanitizeCase{"", "/root", nullptr}));

TEST(PathSanitizer, NulByteGivesNoResult) {
    // The length is given because a plain C string would end at the NUL: seven characters of
    // "/home/a", the NUL and the "b" make 9.
    EXPECT_FALSE(sanitizePath(std::string_view("/home/a\0b", 9), kSanitizePathHideUserName, "/root"));
}

TEST(PathSanitizer, OptionBits) {
    EXPECT_EQ(sanitizePath("/home/alice/x", 0, "/root"), "/home/alice/x") << "without 512 nothing is hidden";
    EXPECT_FALSE(sanitizePath("/home/alice/x", kSanitizePathHideUserName | 1, "/root"))
        << "unknown option bits give no result";
}

TEST(PathSanitizer, DefaultHomeIsTheProcessHome) {
    orl::test::ScopedEnvironment home;
    home.set("HOME", "/srv/users/frank");
    EXPECT_EQ(sanitizePath("/srv/users/frank/notes", kSanitizePathHideUserName), "/srv/users/USER/notes");
}

} // namespace
