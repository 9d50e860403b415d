#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::test::runProcess;
using orl::test::TempDir;

TEST(OrlctlRepair, PrintsEachChangeOrNothingToRepair) {
    TempDir tmp;
    std::string dir = tmp.mkdir("d");
    std::string file = tmp.write("d/f", "x");
    chmod(file.c_str(), 0755);
    chmod(dir.c_str(), 0500);

    auto first = runProcess(ORLCTL_PATH, {"repair", file});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "restored permissions (100755 -> 100655) on " + file + "\n");

    auto parent = runProcess(ORLCTL_PATH, {"repair", dir + "/missing"});
    EXPECT_EQ(parent.out, "restored permissions (40500 -> 40700) on " + dir + "\n");

    auto again = runProcess(ORLCTL_PATH, {"repair", file, "--json"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "{\"changed\":false,\"changes\":[],\"failures\":[],\"path\":\"" + file + "\"}\n");

    auto none = runProcess(ORLCTL_PATH, {"repair", file});
    EXPECT_EQ(none.out, "nothing to repair\n");
    EXPECT_EQ(runProcess(ORLCTL_PATH, {"repair"}).exitCode, 2);
}

TEST(OrlctlRepair, ChangesNothingBehindALinkInThePath) {
    TempDir tmp;
    std::string file = tmp.write("real/f", "x");
    chmod(file.c_str(), 0755);
    std::string data = tmp.mkdir("c/Data");
    ASSERT_EQ(symlink(tmp.sub("real").c_str(), (data + "/s").c_str()), 0);
    auto r = runProcess(ORLCTL_PATH, {"repair", data + "/s/f"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to repair\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(OrlctlRepair, RepairsTheFolderOfADanglingLink) {
    TempDir tmp;
    std::string dir = tmp.mkdir("d");
    ASSERT_EQ(symlink("nowhere", (dir + "/l").c_str()), 0);
    chmod(dir.c_str(), 0500);
    auto r = runProcess(ORLCTL_PATH, {"repair", dir + "/l"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "restored permissions (40500 -> 40700) on " + dir + "\n");
}

} // namespace
