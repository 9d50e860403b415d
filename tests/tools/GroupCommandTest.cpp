/*
 * Runs the built tool's group info command over a fresh home and checks its output, its exit codes
 * and what it leaves on disk. The steps share that home and depend on their order: the plain query
 * has to come first, while nothing exists, so that the directories found later can be put down to
 * --create.
 */
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using orl::test::runProcess;
using orl::test::TempDir;

// The reported path is the same before and after creation; what changes is whether the layout is
// up to date.
TEST(OrlctlGroup, InfoShowsTheLocationAndCreateLaysItOut) {
    TempDir tmp;
    const std::string home = tmp.mkdir("home");
    const std::string path = home + "/Library/Group Containers/group.com.example";

    auto before = runProcess(ORLCTL_PATH, {"--home", home, "group", "info", "group.com.example"});
    EXPECT_EQ(before.exitCode, 0) << before.err;
    EXPECT_EQ(before.out, "group: group.com.example\npath: " + path + "\nup to date: no\n");
    struct stat st;
    // Library is the topmost directory that creation would have to make, so its absence rules out
    // anything below it.
    EXPECT_NE(lstat((home + "/Library").c_str(), &st), 0) << "info alone creates nothing";

    // Global options are accepted after the subcommand too. The JSON is compared as text, so the
    // order of its keys counts.
    auto created =
        runProcess(ORLCTL_PATH, {"group", "info", "group.com.example", "--create", "--json", "--home", home});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(created.out, "{\"groupIdentifier\":\"group.com.example\",\"hasLatestSchema\":true,\"path\":\"" +
                               path + "\"}\n");
    EXPECT_EQ(lstat((path + "/Library/Preferences").c_str(), &st), 0);

    // An identifier that is given but refused exits with 1; leaving it out, as in the last check,
    // is a usage error and exits with 2.
    auto bad = runProcess(ORLCTL_PATH, {"--home", home, "group", "info", "a/../b"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err,
              "orlctl: application group identifier \"a/../b\" contains components that would lead to "
              "path-traversal (com.tevik.sandbox.container 1264123914)\n");
    EXPECT_EQ(runProcess(ORLCTL_PATH, {"group", "info"}).exitCode, 2);
}

} // namespace
