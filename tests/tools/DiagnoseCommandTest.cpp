// orlctl diagnose: the built tool's permission report over a real tree.
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using orl::test::ProcessResult;
using orl::test::TempDir;

using orl::test::lines;

// The item line that the report gives a component: index, marker, owner, mode, no flags.
std::string itemLine(int index, const std::string &marker, const std::string &path) {
    // Reads the component itself, not what a link points to, and at the moment of the call, so the
    // expected line follows the real owner and mode.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // The index is padded to three characters, 0 becoming "  0" and -1 becoming " -1". The mode is
    // six octal digits including the file type, so a directory with mode 0500 reads 040500.
    return fmt::format("{:3d} {}o:{}{} m:{:06o} f:", index, marker, st.st_uid,
                       st.st_uid == getuid() ? " (User)" : "", st.st_mode);
}

// Builds home/Library/Locked/file, a chain deep enough for the report to climb through a plain
// folder, Library and the home.
class DiagnoseCommandTest : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string home = tmp.mkdir("home");
    std::string locked = tmp.mkdir("home/Library/Locked");
    std::string file = tmp.write("home/Library/Locked/file", "x");

    // Runs after the members have been initialised. The file had to be written before this, since
    // an ordinary user can add nothing to a folder with mode 0500.
    void SetUp() override { ASSERT_EQ(chmod(locked.c_str(), 0500), 0); }
};

TEST_F(DiagnoseCommandTest, ReadAndWriteSections) {
    // Never created, so the write section has to start at a component that does not exist.
    const std::string target = locked + "/new";
    auto r = orl::test::runProcess(ORLCTL_PATH, {"--home", home, "diagnose", file, "--write", target});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto out = lines(r.out);
    // Matches by shape, because the file system type, its id and the free space depend on the
    // machine.
    const std::regex fsLine(R"(^    fs:\S+ fsid:[0-9a-f]+/[0-9a-f]+ mf:[0-9a-f]{8} avail:\d+$)");

    // The read section first, from the file up past the home directory; then the write section.
    ASSERT_GE(out.size(), 9u) << r.out;
    // After the heading each component takes two lines, the item and its file system: the file at
    // 1 and 2, Locked at 3 and 4, Library at 5 and 6, the home at 7 and 8. That makes the nine
    // lines asserted above; the components above the home follow.
    EXPECT_EQ(out[0], "RD/SRC: ~/Library/Locked/file");
    EXPECT_EQ(out[1], itemLine(0, "", file));
    EXPECT_TRUE(std::regex_match(out[2], fsLine)) << out[2];
    EXPECT_EQ(out[3], itemLine(-1, "", locked));
    EXPECT_NE(out[3].find(" m:040500 "), std::string::npos) << out[3];
    EXPECT_EQ(out[5], itemLine(-2, "<LIBRARY> ", home + "/Library"));
    EXPECT_EQ(out[7], itemLine(-3, "<HOME> ", home));

    auto write = std::find(out.begin(), out.end(), "WR/DST: ~/Library/Locked/new");
    ASSERT_NE(write, out.end()) << r.out;
    ASSERT_GE(out.end() - write, 4);
    // Errno 2 is ENOENT. A component that could not be examined has no file system line, so its
    // parent comes directly after it.
    EXPECT_EQ(write[1], "  0 lstat() errno:2");
    EXPECT_EQ(write[2], itemLine(-1, "", locked));
    // Item lines begin with at most two spaces, as in "  0", so a four-space indent picks out the
    // file system lines alone.
    for (auto it = out.begin(); it != out.end(); ++it)
        if (it->rfind("    ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(*it, fsLine)) << *it;
        }

    // The same report as fields: the text rebuilt from them is the text (free space may change
    // in between).
    auto j =
        orl::test::runProcess(ORLCTL_PATH, {"--home", home, "--json", "diagnose", file, "--write", target});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    // With exceptions turned off, bad output gives a discarded value, and the assertion below can
    // then print what the tool wrote.
    json report = json::parse(j.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << j.out;
    ASSERT_TRUE(report["sections"].is_array()) << j.out;
    ASSERT_EQ(report["sections"].size(), 2u) << j.out;
    EXPECT_EQ(report["sections"][0]["role"], "read");
    EXPECT_EQ(report["sections"][1]["role"], "write");
    EXPECT_EQ(report["sections"][1]["components"][0], (json{{"index", 0}, {"errno", 2}}));
    // Turns the marker names used in JSON back into their text form. The lookup below uses at(),
    // which throws for a name that is not in this table.
    const std::map<std::string, std::string> markers{
        {"home", "<HOME> "}, {"library", "<LIBRARY> "}, {"container", "<CONTAINER> "}};
    std::vector<std::string> rebuilt;
    for (const auto &section : report["sections"]) {
        rebuilt.push_back((section["role"] == "read" ? "RD/SRC: " : "WR/DST: ") +
                          section["path"].get<std::string>());
        for (const auto &c : section["components"]) {
            if (c.contains("errno")) {
                rebuilt.push_back(
                    fmt::format("{:3d} lstat() errno:{}", c["index"].get<int>(), c["errno"].get<int>()));
                continue;
            }
            rebuilt.push_back(fmt::format("{:3d} {}o:{}{} m:{} f:{}", c["index"].get<int>(),
                                          c.contains("marker") ? markers.at(c["marker"]) : "",
                                          c["owner"].get<long>(),
                                          c["ownerIsUser"].get<bool>() ? " (User)" : "",
                                          c["mode"].get<std::string>(), c["flags"].get<std::string>()));
            const json &fs = c["fileSystem"];
            // Free space can differ between the two runs, so it is written as "N" here and
            // replaced by "N" in the text output before comparing.
            rebuilt.push_back(fmt::format("    fs:{} fsid:{} mf:{} avail:N", fs["type"].get<std::string>(),
                                          fs["fsid"].get<std::string>(),
                                          fs["mountFlags"].get<std::string>()));
            if (c.contains("acl"))
                for (const auto &acl : c["acl"])
                    rebuilt.push_back("\t" + acl.get<std::string>());
        }
    }
    const std::regex avail("avail:\\d+$");
    for (auto &line : out)
        line = std::regex_replace(line, avail, "avail:N");
    // Compares the full list of lines, so a line missing from either form, or one out of order,
    // fails the test.
    EXPECT_EQ(rebuilt, out);
}

TEST_F(DiagnoseCommandTest, AMissingPathIsAnError) {
    // The folder is missing as well as the file. A target that does not exist is acceptable after
    // --write, but the path to examine has to be there.
    const std::string missing = tmp.sub("nowhere/x");
    for (const bool asJSON : {false, true}) {
        std::vector<std::string> args{"--home", home, "diagnose", missing};
        if (asJSON) args.push_back("--json");
        auto r = orl::test::runProcess(ORLCTL_PATH, args);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        // The same line is expected with and without --json, which only adds the error object on
        // stdout.
        EXPECT_EQ(r.err, "orlctl: cannot examine " + missing + ": No such file or directory (POSIX 2)\n");
        if (asJSON) {
            EXPECT_EQ(json::parse(r.out)["error"]["code"], 2);
        }
    }
}

TEST_F(DiagnoseCommandTest, OneSectionForOnePathAndTheUsersHomeByDefault) {
    // Without --home the home comes from the HOME variable. Read and write name the same path, so
    // the report is not repeated in a second section.
    auto r = orl::test::runProcess(ORLCTL_PATH, {"diagnose", file, "--write", file}, {{"HOME", home}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 8u) << r.out;
    EXPECT_EQ(out[0], "RD/SRC: ~/Library/Locked/file");
    EXPECT_EQ(out[7], itemLine(-3, "<HOME> ", home));
    EXPECT_EQ(r.out.find("WR/DST: "), std::string::npos) << r.out;
}

TEST_F(DiagnoseCommandTest, OwnerOtherThanTheUserHasNoUserMarker) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    // An id that is sure to differ from the user's: 4242 when run as root. The group argument of
    // -1 below leaves the group unchanged.
    const uid_t other = getuid() + 4242;
    ASSERT_EQ(lchown(file.c_str(), other, static_cast<gid_t>(-1)), 0);
    auto r = orl::test::runProcess(ORLCTL_PATH, {"--home", home, "diagnose", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 4u) << r.out;
    EXPECT_EQ(out[1], itemLine(0, "", file));
    EXPECT_EQ(out[1].find("(User)"), std::string::npos) << out[1];
    // Locked still belongs to the user and keeps its marker, so the missing marker on the file is
    // due to its owner.
    EXPECT_NE(out[3].find(" (User) m:040500 "), std::string::npos) << out[3];
}

} // namespace
