// orlctl repair: only inside a container, through the container's file manager, and a failed
// change is an error with the system's text.
#include "support/ContainerFiles.h"
#include "support/FileStatus.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::test::runProcess;

constexpr const char *kId = "com.example.App";

// Each test gets its own temporary home holding one container for kId, so modes and links left by
// one test do not reach the next.
class OrlctlRepair : public ::testing::Test {
  protected:
    void SetUp() override {
        home = dir.mkdir("home");
        containerPath =
            orl::test::writeContainer(home, kId, orl::PlistValue(orl::test::containerMetadata(2)));
        data = containerPath + "/Data";
    }
    orl::test::ProcessResult run(std::vector<std::string> args) {
        // The home goes in front of the subcommand, so a test may pass global options such as
        // --json either before or after "repair".
        args.insert(args.begin(), {"--home", home});
        return runProcess(ORLCTL_PATH, args);
    }

    orl::test::TempDir dir;
    std::string home, containerPath, data;
};

TEST_F(OrlctlRepair, PrintsEachChangeOrNothingToRepair) {
    const std::string folder = dir.mkdir("home/Library/Containers/com.example.App/Data/d");
    const std::string file = dir.write("home/Library/Containers/com.example.App/Data/d/f", "x");
    chmod(file.c_str(), 0755);
    // The folder loses its write bit only after the file is made in it. The search bit stays, so
    // the owner can still reach the file.
    chmod(folder.c_str(), 0500);

    auto first = run({"repair", file});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    // Only the owner's digit changes: a regular file gets read and write, so 7 becomes 6, while
    // the 55 of group and others stays.
    EXPECT_EQ(first.out, "restored permissions (100755 -> 100655) on " + file + "\n");

    // A missing item: its nearest existing ancestor. Modes show as every command shows them.
    auto parent = run({"repair", folder + "/missing"});
    EXPECT_EQ(parent.exitCode, 0) << parent.err;
    // The first run repaired the file and not the folder around it, so the folder is still 0500
    // here. A folder's owner also gets the search bit, hence 5 becomes 7 and not 6.
    EXPECT_EQ(parent.out, "restored permissions (040500 -> 040700) on " + folder + "\n");

    // The file was left at 0655, which needs no repair. Taking the owner's write bit away gives
    // the JSON run a change to report.
    chmod(file.c_str(), 0400);
    auto json = run({"repair", file, "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    // Parsed values are compared, so spacing and key order do not matter. Modes are strings of
    // octal digits with the file type in front, as in the text output.
    EXPECT_EQ(nlohmann::json::parse(json.out),
              (nlohmann::json{{"path", file},
                              {"container", containerPath},
                              {"changed", true},
                              {"changes", {{{"path", file}, {"from", "100400"}, {"to", "100600"}}}}}));

    // The JSON run left the file at 0600, so a repeated repair finds nothing and still succeeds.
    auto none = run({"repair", file});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "nothing to repair\n");
    // A missing path is a usage error with status 2, unlike the status 1 of a refused path.
    EXPECT_EQ(run({"repair"}).exitCode, 2);
}

TEST_F(OrlctlRepair, RefusesAPathOutsideAContainer) {
    const std::string outside = dir.write("outside/file", "x");
    // 0444 lacks the owner's write bit, so a repair that wrongly reached this file would show in
    // the mode check at the end.
    chmod(outside.c_str(), 0444);
    const std::string linkedContainer = home + "/Library/Containers/com.example.Linked";
    ASSERT_EQ(symlink(dir.sub("outside").c_str(), linkedContainer.c_str()), 0);
    struct Case {
        std::string path;
        std::string err;
    };
    const std::string containers = home + "/Library/Containers";
    const std::string notIn = " is not in " + containers + "/IDENTIFIER (orlctl 4)\n";
    const Case cases[] = {
        {outside, "orlctl: repair acts only inside a container: " + outside + notIn},
        {containers, "orlctl: repair acts only inside a container: " + containers + notIn},
        {data + "/../../../../outside/file",
         "orlctl: repair acts only inside a container: " + data + "/../../../../outside/file" + notIn},
        // The container's own entry is a link: its target is not the container's.
        {linkedContainer + "/file", "orlctl: no container directory at " + linkedContainer + " (orlctl 4)\n"},
    };
    for (const auto &c : cases) {
        auto r = run({"repair", c.path});
        EXPECT_EQ(r.exitCode, 1) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(orl::test::permissionsOf(outside), 0444u);

    // With --json the error is an object on stdout, and its code is the number that the text form
    // shows in "(orlctl 4)".
    auto r = run({"--json", "repair", outside});
    EXPECT_EQ(nlohmann::json::parse(r.out).at("error").at("code"), 4);
}

TEST_F(OrlctlRepair, ALinkInsideTheContainerDoesNotLeadTheRepairOut) {
    const std::string outsideFolder = dir.mkdir("outside");
    const std::string outside = dir.write("outside/file", "x");
    chmod(outside.c_str(), 0444);
    // Both modes are ones that repair changes inside a container, so finding them untouched proves
    // that the link was not followed. The file has to be written before its folder becomes
    // read-only.
    chmod(outsideFolder.c_str(), 0500);
    ASSERT_EQ(symlink(outsideFolder.c_str(), (data + "/s").c_str()), 0);

    // The first path names an existing item beyond the link. The second names none, and following
    // the link would make the outside folder its nearest existing ancestor.
    for (const std::string &path : {data + "/s/file", data + "/s/missing"}) {
        auto r = run({"repair", path});
        // Such a path is not refused, because it is spelled inside the container. It succeeds with
        // no change to make.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "nothing to repair\n") << path;
    }
    EXPECT_EQ(orl::test::permissionsOf(outside), 0444u);
    EXPECT_EQ(orl::test::permissionsOf(outsideFolder), 0500u);
}

TEST_F(OrlctlRepair, AChangeThatFailsExitsWithTheSystemsError) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    // A file of another user: without CAP_FOWNER its mode cannot be changed.
    const std::string file = dir.write("home/Library/Containers/com.example.App/Data/theirs", "x");
    chmod(file.c_str(), 0444);
    // Giving a file away needs privileges itself, so it happens before they are dropped, and the
    // test is skipped where it is not permitted.
    if (chown(file.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "cannot give a file to another user here";
    orl::test::runDroppingPrivileges([&] {
        auto r = run({"repair", file});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        // POSIX 1 is EPERM. The text form carries the call, the path and the system's message,
        // while the JSON form below is checked for domain and code.
        EXPECT_EQ(r.err, "orlctl: chmod() for " + file + " failed: Operation not permitted (POSIX 1)\n");
        r = run({"--json", "repair", file});
        EXPECT_EQ(r.exitCode, 1);
        const auto error = nlohmann::json::parse(r.out).at("error");
        EXPECT_EQ(error.at("domain"), "POSIX");
        EXPECT_EQ(error.at("code"), 1);
    });
    EXPECT_EQ(orl::test::permissionsOf(file), 0444u);
}

// A dangling final link counts as missing: the folder that holds it is repaired, the link stays.
TEST_F(OrlctlRepair, RepairsTheFolderOfADanglingLink) {
    const std::string folder = dir.mkdir("home/Library/Containers/com.example.App/Data/d");
    ASSERT_EQ(symlink("nowhere", (folder + "/l").c_str()), 0);
    // The link has to exist before the folder becomes read-only, since adding an entry needs write
    // permission on the folder.
    chmod(folder.c_str(), 0500);
    auto r = run({"repair", folder + "/l"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "restored permissions (040500 -> 040700) on " + folder + "\n");
    struct stat st {};
    // lstat looks at the link itself. stat would follow it to the absent "nowhere" and fail even
    // with the link in place.
    EXPECT_EQ(lstat((folder + "/l").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

} // namespace
