#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

} // namespace
