// orlctl archive list: the built tool over a real container archive.
#include "support/ContainerFiles.h"
#include "support/FileClock.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using orl::test::ProcessResult;
using orl::test::TempDir;

// Puts archived copies under a container's OldData by hand, runs orlctl as a separate process and
// compares its text and JSON listings with the files on disk. A listed date is the copy's status
// change time, so twoCopies() lets the clock move on between its two writes, and newest first can
// be checked by position: index 0 is the copy in kFolderB, index 1 the one in kFolderA.
// parseISODate() turns a printed date back into seconds for comparison with ctimeSeconds(). The
// last test separates a missing container, an unreadable one and wrong usage by exit status.
constexpr const char *kFolderA = "20240115T143012.34-0800-1a2b3c4d";
// The stamps in these names are fixed, while the files are written as the test runs. The expected
// dates come from the files, not from the names.
constexpr const char *kFolderB = "20240116T090001.07-0800-0000beef";

ProcessResult orlctl(const std::vector<std::string> &args) {
    return orl::test::runProcess(ORLCTL_PATH, args);
}

using orl::test::lines;

// Seconds since 1970 from "YYYY-MM-DDTHH:MM:SS.ffffffZ"; NaN when the text has another form.
double parseISODate(const std::string &text) {
    std::smatch m;
    static const std::regex form(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z$)");
    // NaN is within no distance of any number, so a date in another form fails the EXPECT_NEAR
    // that uses it.
    if (!std::regex_match(text, m, form)) return NAN;
    struct tm t {};
    // struct tm counts years from 1900 and months from 0: "1970-01" gives 70 and 0.
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, as the Z says, where mktime would apply the local time zone.
    // The six digits are microseconds: "250000" adds 0.25.
    return double(timegm(&t)) + std::stoi(m[7]) * 1e-6;
}

double ctimeSeconds(const std::string &path) {
    auto t = orl::test::statusChangeTime(path);
    // A double holds present-day times in steps of about 2.4e-7 seconds, finer than the
    // microsecond the tests allow.
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

class ArchiveCommandTest : public ::testing::Test {
  protected:
    // Members are initialized in the order they are declared, and each of the following ones needs
    // the directory that tmp makes, so tmp has to stay first.
    TempDir tmp;
    std::string home = tmp.mkdir("home");
    // The initializer writes the container's metadata. Without it, archive list would fail before
    // it looked at OldData, as FailuresAndUsage shows.
    std::string container =
        orl::test::writeContainer(home, "com.example.App", orl::PlistValue(orl::test::containerMetadata(0)));
    std::string root = tmp.mkdir("home/Library/Containers/com.example.App/OldData");

    std::string archive(const std::string &folder, const std::string &relative,
                        const std::string &content = "") {
        return tmp.write("home/Library/Containers/com.example.App/OldData/" + folder + "/" + relative,
                         content);
    }
    // Two copies of Library/Preferences/x.plist, B's newer. Returns {B's, A's}.
    std::vector<std::string> twoCopies() {
        const std::string a = archive(kFolderA, "Library/Preferences/x.plist", "old");
        // Two quick writes can get the same status change time. Waiting until the file clock is
        // past A's time makes B strictly newer, so the expected order is certain.
        orl::test::waitForFileClockAfter(tmp.path(), orl::test::statusChangeTime(a));
        const std::string b = archive(kFolderB, "Library/Preferences/x.plist", "newer");
        return {b, a};
    }
};

TEST_F(ArchiveCommandTest, ListsNewestFirstOneALine) {
    const auto paths = twoCopies();
    // The query differs in case from the stored Library/Preferences/x.plist and must still find
    // it; the printed path keeps the stored case.
    auto r = orlctl({"--home", home, "archive", "list", "com.example.App", "library/preferences/X.PLIST"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    const std::regex line(R"(^(\S+)  regular   +(\d+)  (/.*)$)");
    // Sizes in listing order: "newer" has 5 bytes, "old" has 3.
    const char *sizes[] = {"5", "3"};
    for (size_t i = 0; i < 2; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out[i], m, line)) << out[i];
        // The file's time can be finer than the six decimals printed, so the two are compared
        // within a microsecond, not for equality.
        EXPECT_NEAR(parseISODate(m[1]), ctimeSeconds(paths[i]), 1e-6) << out[i];
        EXPECT_EQ(m[2], sizes[i]);
        EXPECT_EQ(m[3], paths[i]);
    }
}

TEST_F(ArchiveCommandTest, JSONArrayOfCopies) {
    const auto paths = twoCopies();
    // The link's target does not exist, so the copy can be listed as a symlink only if the link is
    // not followed.
    const std::string link = root + "/" + kFolderA + "/Library/link";
    ASSERT_EQ(symlink("/nowhere", link.c_str()), 0);

    // The options come last here and before the command in the test above; both orders work.
    auto r = orlctl(
        {"archive", "list", "com.example.App", "Library/Preferences/x.plist", "--home", home, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json out = json::parse(r.out, nullptr, false)["archived"];
    ASSERT_TRUE(out.is_array()) << r.out;
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i]["path"], paths[i]);
        EXPECT_EQ(out[i]["type"], "regular");
        EXPECT_EQ(out[i]["size"], i == 0 ? 5 : 3);
        EXPECT_NEAR(parseISODate(out[i]["date"].get<std::string>()), ctimeSeconds(paths[i]), 1e-6);
    }

    // Both archive folders hold a Library directory, so "library" finds two copies; the link is
    // only in kFolderA.
    const struct {
        const char *query;
        const char *type;
        size_t count;
    } cases[] = {{"library", "directory", 2}, {"Library/LINK", "symlink", 1}};
    for (const auto &c : cases) {
        auto listed = orlctl({"--home", home, "--json", "archive", "list", "com.example.App", c.query});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        json items = json::parse(listed.out, nullptr, false)["archived"];
        ASSERT_EQ(items.size(), c.count) << c.query << ": " << listed.out;
        for (const auto &item : items)
            EXPECT_EQ(item["type"], c.type) << c.query;
    }
}

TEST_F(ArchiveCommandTest, NothingArchived) {
    // Finding no copy is a success: no text at all, or an empty array in JSON.
    auto text = orlctl({"--home", home, "archive", "list", "com.example.App", "Library/none"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, "");
    auto listed = orlctl({"--home", home, "--json", "archive", "list", "com.example.App", "Library/none"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "{\"archived\":[]}\n");
}

TEST_F(ArchiveCommandTest, FailuresAndUsage) {
    const std::string missing = home + "/Library/Containers/com.example.Other";
    auto r = orlctl({"--home", home, "archive", "list", "com.example.Other", "x"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orlctl: no such container: " + missing + " (orlctl 10)\n")
        << "the container is opened before its archive is listed";
    // A container folder without its metadata is not "no such container": the reader's error.
    ASSERT_EQ(::mkdir(missing.c_str(), 0700), 0);
    r = orlctl({"--home", home, "archive", "list", "com.example.Other", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: could not read \"" + missing +
                         "/Container.plist\": No such file or directory (HostFileServices 260)\n");

    // No subcommand, list without its arguments, and an unknown subcommand.
    const std::vector<std::vector<std::string>> usage = {
        {"--home", home, "archive"},
        {"--home", home, "archive", "list"},
        {"--home", home, "archive", "show", "com.example.App", "x"},
    };
    for (const auto &args : usage) {
        auto u = orlctl(args);
        EXPECT_EQ(u.exitCode, 2) << args.back() << ": " << u.err;
        EXPECT_FALSE(u.err.empty());
    }
}

} // namespace
