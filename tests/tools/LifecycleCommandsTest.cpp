// orlctl create, open, upgrade, migration plan, manifest check, bookmark and autosave, run as a
// separate program over a home and a bundle made in a fresh directory.
#include "support/BundleFixture.h"
#include "support/ContainerFiles.h"
#include "support/RunProcess.h"
#include "support/SchemaFiles.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using orl::test::lines;
using orl::test::runProcess;

class OrlctlLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = orl::test::makeSignedBundle(dir.sub("App.app"));
        // Creation migrates only for a trusted signer: pin this ad-hoc bundle in a trust store
        // of the test's own.
        auto pinned = run({"trust", "add", "--ad-hoc", bundle});
        ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
        dir.write("home/Library/Preferences/com.example.App.plist", "prefs");
        dir.write("home/Documents/Draft.txt", "draft");
    }
    orl::test::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home});
        return runProcess(ORLCTL_PATH, args, {{"XDG_CONFIG_HOME", dir.sub("config")}});
    }
    orl::test::TempDir dir;
    std::string home = dir.mkdir("home");
    std::string bundle;
    std::string container = home + "/Library/Containers/com.example.App";
};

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
    const std::vector<std::string> plan{
        "move \"Library/Preferences/com.example.App.plist\" to \"Library/Preferences/com.example.App.plist\"",
        "move \"Library/Autosave Information/com.example.App.plist\" to \"Library/Autosave "
        "Information/com.example.App.plist\"",
        "move \"" + home + "/Documents/Draft.txt\" to \"" + home + "/Documents/Draft.txt\""};
    EXPECT_EQ(lines(r.out), plan);
    EXPECT_FALSE(exists(home + "/Library/Containers")) << "planning writes nothing";

    r = run({"create", "--app", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> expected{"container: " + container};
    for (const auto &p : plan)
        expected.push_back("migrated: " + p);
    EXPECT_EQ(lines(r.out), expected);
    EXPECT_EQ(r.err, "") << "no progress line off a terminal without --verbose";
    EXPECT_TRUE(exists(container + "/Data/Documents/Draft.txt"));
    EXPECT_FALSE(exists(home + "/Documents/Draft.txt"));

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
    auto r = run({"open", "--app", bundle});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "orlctl: no such container: " + container + " (orlctl 10)\n");

    r = run({"open", "--app", bundle, "--fake", "--create"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("newly created: yes\n"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(container));

    r = run({"--verbose", "open", "--app", bundle, "--create"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("newly created: yes\n"), std::string::npos);
    EXPECT_NE(r.err.find("upgrading 1/"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(container + "/Container.plist"));
}

TEST_F(OrlctlLifecycle, UpgradeByApplicationAndBySigningIdentifier) {
    orl::test::writeLegacyContainer(home, "com.example.App", {1, 2, 3});
    auto r = run({"upgrade", "com.example.App"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "version: 0 -> 2\n");
    r = run({"upgrade", "--app", bundle});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "version: 2 -> 2\n");
    r = run({"upgrade"});
    EXPECT_EQ(r.exitCode, 2);
    r = run({"upgrade", "com.example.Missing"});
    EXPECT_EQ(r.exitCode, 3);
    r = run({"upgrade", "--app", dir.sub("Missing.app")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: no application bundle at " + dir.sub("Missing.app") + " (orlctl 3)\n");
}

TEST_F(OrlctlLifecycle, ManifestCheckAndBookmarks) {
    orl::test::writePlistFile(dir.sub("m.plist"),
                              orl::PlistValue(orl::PlistDictionary{
                                  {"Move", orl::PlistValue(orl::PlistArray{orl::PlistValue("x")})}}));
    auto r = run({"manifest", "check", dir.sub("m.plist")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "move \"x\" to \"x\"\n");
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
    r = run({"bookmark", "resolve", dir.sub("doc.bookmark")});
    EXPECT_EQ(r.exitCode, 1);
    r = run({"bookmark", "resolve", dir.write("junk", "junk")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bookmark data is malformed"), std::string::npos);
}
