// orlctl create, open, upgrade, migration plan, manifest check, bookmark and autosave, run as a
// separate program over a home and a bundle made in a fresh directory.
#include "support/BundleFixture.h"
#include "support/ContainerFiles.h"
#include "support/RunProcess.h"
#include "support/SchemaFiles.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using orl::test::lines;
using orl::test::runProcess;

// Each test starts with a home that has no container, a signed bundle already pinned as trusted,
// one preference file and one draft. The tests then take the bundle through create, open and
// upgrade with run and check the output, the exit code and the tree.
class OrlctlLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = orl::test::makeSignedBundle(dir.sub("App.app"));
        // Creation migrates only for a trusted signer: pin this ad-hoc bundle in a trust store
        // of the test's own.
        auto pinned = run({"trust", "add", "--ad-hoc", bundle});
        ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
        // Raw material for the migration. The preference file is picked up by its name, while the
        // draft moves only once a test has listed it with autosave add.
        dir.write("home/Library/Preferences/com.example.App.plist", "prefs");
        dir.write("home/Documents/Draft.txt", "draft");
    }
    orl::test::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home});
        // Every run has to get the same config folder: the pin made in SetUp is stored there and
        // would not be seen otherwise.
        return runProcess(ORLCTL_PATH, args, {{"XDG_CONFIG_HOME", dir.sub("config")}});
    }
    // Comes before home and container, which are initialised from it in this order. The bundle
    // path stays empty until SetUp.
    orl::test::TempDir dir;
    std::string home = dir.mkdir("home");
    std::string bundle;
    std::string container = home + "/Library/Containers/com.example.App";
};

// Reads in binary mode, since bookmark data goes through it. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. For "eA==" the values 30
// and 0 make 1920 in 12 bits; shifted right by the 4 left over, this is 120, the letter x. Padding
// ends the loop and the leftover bits are dropped. The input must be base64 without line breaks,
// because characters outside the alphabet are not detected.
std::string decodeBase64(const std::string &text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // High bits fall off the 32-bit group as it is shifted. That does no harm, as at most 12
        // bits are pending at any time.
        group = (group << 6) | static_cast<uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return out;
}

// Uses lstat, so a link whose target is gone still counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST_F(OrlctlLifecycle, CreatePlansMigratesAndThenLeavesAnExistingContainerAlone) {
    auto r = run({"autosave", "add", "com.example.App", home + "/Documents/Draft.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, home + "/Library/Autosave Information/com.example.App.plist: 1 entries\n");

    r = run({"migration", "plan", "--app", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Both sides of a move read the same because the destination is the path as seen inside the
    // container. The draft, for example, ends up at the container's Data/Documents/Draft.txt, as
    // checked after create.
    const std::vector<std::string> plan{
        "move \"Library/Preferences/com.example.App.plist\" to \"Library/Preferences/com.example.App.plist\"",
        "move \"Library/Autosave Information/com.example.App.plist\" to \"Library/Autosave "
        "Information/com.example.App.plist\"",
        "move \"" + home + "/Documents/Draft.txt\" to \"" + home + "/Documents/Draft.txt\""};
    EXPECT_EQ(lines(r.out), plan);
    EXPECT_FALSE(exists(home + "/Library/Containers")) << "planning writes nothing";

    r = run({"create", "--app", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Create has to report exactly the planned moves, in the planned order, each with "migrated: "
    // in front.
    std::vector<std::string> expected{"container: " + container};
    for (const auto &p : plan)
        expected.push_back("migrated: " + p);
    EXPECT_EQ(lines(r.out), expected);
    EXPECT_EQ(r.err, "") << "no progress line off a terminal without --verbose";
    EXPECT_TRUE(exists(container + "/Data/Documents/Draft.txt"));
    // The draft was moved, not copied.
    EXPECT_FALSE(exists(home + "/Documents/Draft.txt"));

    // Covers the entire home, so a second create that touched anything there would be noticed,
    // even though its output is one line.
    const auto before = orl::test::snapshotTree(home);
    r = run({"create", "--app", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "container exists: " + container + "\n");
    EXPECT_EQ(orl::test::snapshotTree(home), before);

    r = run({"migration", "plan", "--app", bundle});
    EXPECT_EQ(r.out, "no migration: no preferences, autosaved documents or manifest items to move\n");

    r = run({"--json", "open", "--app", bundle, "--upgrade"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["newlyCreated"], false);
    EXPECT_EQ(j["version"], j["currentVersion"]);
}

TEST_F(OrlctlLifecycle, OpenRunsTheOptionLogicAndVerboseShowsProgress) {
    // Without --create, open does not make a container that is not there; exit code 3 tells this
    // apart from other failures.
    auto r = run({"open", "--app", bundle});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "orlctl: no such container: " + container + " (orlctl 10)\n");

    // With --fake the tool reports a newly created container but writes none. This has to run
    // before the real creation below, which otherwise would no longer be new.
    r = run({"open", "--app", bundle, "--fake", "--create"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("newly created: yes\n"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(container));

    r = run({"--verbose", "open", "--app", bundle, "--create"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("newly created: yes\n"), std::string::npos);
    // Progress goes to stderr and leaves stdout to the result. The total after the slash is left
    // open.
    EXPECT_NE(r.err.find("upgrading 1/"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(container + "/Container.plist"));
}

TEST_F(OrlctlLifecycle, UpgradeByApplicationAndBySigningIdentifier) {
    // The bytes 1, 2, 3 stand in the place of a requirement and match no bundle. Upgrading by
    // identifier works all the same, as no application has to be let in.
    orl::test::writeLegacyContainer(home, "com.example.App", {1, 2, 3});
    auto r = run({"upgrade", "com.example.App"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "version: 0 -> 2\n");
    // The legacy container's access-control list does not name the bundle.
    r = run({"upgrade", "--app", bundle});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is not allowed to use the container"), std::string::npos) << r.err;
    // Clears the legacy container away so that open can create one that admits this bundle.
    std::filesystem::remove_all(container);
    r = run({"open", "--app", bundle, "--create"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = run({"upgrade", "--app", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Upgrading a container that is already current succeeds and reports the same version twice.
    EXPECT_EQ(r.out, "version: 2 -> 2\n");
    // The three failures that follow have different exit codes: 2 for naming neither an
    // application nor an identifier, 3 for a container that does not exist, 1 for a bundle that
    // does not.
    r = run({"upgrade"});
    EXPECT_EQ(r.exitCode, 2);
    r = run({"upgrade", "com.example.Missing"});
    EXPECT_EQ(r.exitCode, 3);
    r = run({"upgrade", "--app", dir.sub("Missing.app")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: no application bundle at " + dir.sub("Missing.app") + " (orlctl 3)\n");
}

// Under --json every command prints one object of fields: each migrated item is its action's
// fields with the result, not a sentence.
TEST_F(OrlctlLifecycle, CreateAndAutosaveInJSON) {
    auto r = run({"--json", "autosave", "add", "com.example.App", home + "/Documents/Draft.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out),
              (json{{"file", home + "/Library/Autosave Information/com.example.App.plist"},
                    {"entries", 1},
                    {"document", home + "/Documents/Draft.txt"}}));

    r = run({"--json", "create", "--app", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json out = json::parse(r.out);
    EXPECT_EQ(out["containerPath"], container);
    EXPECT_EQ(out["created"], true);
    // The list is present and empty when nothing failed, so a reader of the JSON need not test for
    // the key.
    EXPECT_EQ(out["failed"], json::array());
    const std::string prefs = "Library/Preferences/com.example.App.plist";
    const std::string draft = home + "/Documents/Draft.txt";
    // The preference file, the autosave list and the draft, in the order of the plan; the first
    // and the last are compared in full.
    ASSERT_EQ(out["migrated"].size(), 3u) << r.out;
    EXPECT_EQ(out["migrated"][0],
              (json{{"action", "move"}, {"source", prefs}, {"destination", prefs}, {"result", "migrated"}}));
    EXPECT_EQ(out["migrated"][2],
              (json{{"action", "move"}, {"source", draft}, {"destination", draft}, {"result", "migrated"}}));

    r = run({"--json", "open", "--app", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json opened = json::parse(r.out);
    for (const char *key : {"legacy", "allowsCode", "signerTrusted", "signerTrustReason", "newlyCreated"})
        EXPECT_TRUE(opened.contains(key)) << key << " in " << r.out;
    EXPECT_EQ(opened["signerTrusted"], true);
    // Open and info have to give the same reason for trusting the signer. Its wording is not fixed
    // here, only that it is not empty.
    r = run({"--json", "info", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["signerTrustReason"], opened["signerTrustReason"]);
    EXPECT_FALSE(opened["signerTrustReason"].get<std::string>().empty());

    r = run({"create", "--app", dir.write("signing.key", "not a bundle")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: no application bundle at " + dir.sub("signing.key") + " (orlctl 3)\n");
}

// Bookmark data is binary: to a file or a pipe as it is, in JSON as base64, never to a terminal.
TEST_F(OrlctlLifecycle, BookmarkDataGoesToAFileAPipeOrJSON) {
    const std::string doc = dir.write("doc.txt", "x");
    auto r = run({"bookmark", "create", doc, "-o", dir.sub("doc.bookmark")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string data = readFile(dir.sub("doc.bookmark"));
    // This file is the reference for the pipe and the JSON form below, so an empty read must stop
    // the test. The comparisons also need repeated calls on an unchanged file to give identical
    // bytes.
    ASSERT_FALSE(data.empty());

    r = run({"bookmark", "create", doc});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, data) << "a pipe gets the data itself";

    r = run({"--json", "bookmark", "create", doc});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json out = json::parse(r.out);
    EXPECT_EQ(out["path"], doc);
    EXPECT_EQ(decodeBase64(out["data"].get<std::string>()), data);

    // On a terminal (script(1) gives the tool one) nothing binary is written.
    const std::string command =
        std::string("'") + ORLCTL_PATH + "' --home '" + home + "' bookmark create '" + doc + "'";
    // With -e script returns the exit code of the command, and -c names that command. The terminal
    // joins stdout and stderr, so the error message is searched for in r.out. The quotes in the
    // command keep paths with spaces together.
    r = runProcess("/usr/bin/script", {"-qec", command, "/dev/null"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("orlctl: bookmark data is binary"), std::string::npos) << r.out;
}

TEST_F(OrlctlLifecycle, ManifestCheckAndBookmarks) {
    // A Move entry that is a plain string gives one path for both source and destination.
    orl::test::writePlistFile(dir.sub("m.plist"),
                              orl::PlistValue(orl::PlistDictionary{
                                  {"Move", orl::PlistValue(orl::PlistArray{orl::PlistValue("x")})}}));
    auto r = run({"manifest", "check", dir.sub("m.plist")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "move \"x\" to \"x\"\n");
    // A valid property list without any action is still rejected as a manifest.
    orl::test::writePlistFile(dir.sub("bad.plist"), orl::PlistValue(orl::PlistDictionary{}));
    r = run({"manifest", "check", dir.sub("bad.plist")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: failed to parse migration manifest: no valid actions in file "
                     "(com.tevik.sandbox.container 1264123909)\n");

    const std::string doc = dir.write("doc.txt", "x");
    r = run({"bookmark", "create", doc, "-o", dir.sub("doc.bookmark")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = run({"bookmark", "resolve", dir.sub("doc.bookmark")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, doc + "\n");
    ::unlink(doc.c_str());
    // The bookmark is intact but its file has been deleted, so resolving fails; the junk below
    // fails earlier, as data that cannot be read.
    r = run({"bookmark", "resolve", dir.sub("doc.bookmark")});
    EXPECT_EQ(r.exitCode, 1);
    r = run({"bookmark", "resolve", dir.write("junk", "junk")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bookmark data is malformed"), std::string::npos);
}

namespace {
// Sets or clears the immutable inode flag; false when this process may not (no CAP_LINUX_IMMUTABLE).
bool setImmutable(const std::string &path, bool on) {
    // A read-only descriptor is enough for the flag calls, which work on the inode and not on the
    // content.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Changes one bit of the flags just read and so keeps the others. If reading them failed, the
    // && below stops the made-up value from being written.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}
} // namespace

TEST_F(OrlctlLifecycle, CreateSaysWhatItDidNotMigrateExitsOneAndTheNextCreateRetriesIt) {
    // A preference file that cannot be moved (immutable): the move action logs and tolerates it.
    const std::string stuck = dir.write("home/Library/Preferences/com.example.App.x.plist", "stuck");
    if (!setImmutable(stuck, true)) GTEST_SKIP() << "cannot set the immutable flag (no CAP_LINUX_IMMUTABLE)";
    auto r = run({"create", "--app", bundle});
    // Cleared straight after the run and before any check, because a file left immutable could not
    // be moved by the next create or deleted with the temporary directory.
    setImmutable(stuck, false);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    const auto out = lines(r.out);
    // The action in the words of the plan, followed by the reason with absolute paths. "Operation
    // not permitted" is what the system answers when an immutable file is to be renamed.
    const std::string failed = "not migrated: move \"Library/Preferences/com.example.App.x.plist\" to "
                               "\"Library/Preferences/com.example.App.x.plist\": could not move \"" +
                               stuck + "\" to \"" + container +
                               "/Data/Library/Preferences/com.example.App.x.plist\": Operation not permitted";
    EXPECT_NE(std::find(out.begin(), out.end(), failed), out.end()) << r.out;
    for (const auto &line : out)
        EXPECT_NE(line.rfind("migrated: move \"Library/Preferences/com.example.App.x.plist\"", 0), 0u)
            << "the file that stayed is never reported as migrated";
    EXPECT_NE(r.err.find("orlctl: 1 migration action(s) did not finish"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(stuck));
    // The container itself was created, and the unfinished migration is recorded in it; that
    // record is what makes the next create try again.
    r = run({"info", "com.example.App"});
    EXPECT_NE(r.out.find("\nmigration: pending\n"), std::string::npos) << r.out;

    // The next create finishes the migration: the file that failed moves now.
    r = run({"create", "--app", bundle});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Only the leftover file is listed, so what was migrated the first time is not reported twice.
    // The line also begins with "container:" and not "container exists:", because there was still
    // work to do.
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{"container: " + container,
                                        "migrated: move \"Library/Preferences/com.example.App.x.plist\" "
                                        "to \"Library/Preferences/com.example.App.x.plist\""}));
    EXPECT_FALSE(exists(stuck));
    r = run({"info", "com.example.App"});
    EXPECT_NE(r.out.find("\nmigration: finished\n"), std::string::npos) << r.out;
    // With the migration finished, create is back to leaving the container alone.
    r = run({"create", "--app", bundle});
    EXPECT_EQ(r.out, "container exists: " + container + "\n");
}

TEST_F(OrlctlLifecycle, IgnoringMigrationFailuresStillNamesThemButSucceeds) {
    const std::string stuck = dir.write("home/Library/Preferences/com.example.App.x.plist", "stuck");
    if (!setImmutable(stuck, true)) GTEST_SKIP() << "cannot set the immutable flag (no CAP_LINUX_IMMUTABLE)";
    // The option changes the exit code to 0, but the failed item must still appear in the result.
    auto r = run({"--json", "create", "--app", bundle, "--ignore-migration-failures"});
    setImmutable(stuck, false);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);
    ASSERT_EQ(j["failed"].size(), 1u) << r.out;
    // The failed item as fields: the action, its paths, the result and why.
    EXPECT_EQ(j["failed"][0]["action"], "move");
    EXPECT_EQ(j["failed"][0]["source"], "Library/Preferences/com.example.App.x.plist");
    EXPECT_EQ(j["failed"][0]["destination"], "Library/Preferences/com.example.App.x.plist");
    EXPECT_EQ(j["failed"][0]["result"], "failed");
    EXPECT_FALSE(j["failed"][0]["reason"].get<std::string>().empty()) << r.out;
    // The one success is com.example.App.plist from SetUp. Nothing was added to autosave in this
    // test, so neither a list nor the draft is moved.
    EXPECT_EQ(j["migrated"].size(), 1u) << "the other preference file: " << r.out;
}
