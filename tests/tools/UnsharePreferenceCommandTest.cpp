// orlctl unshare-preference: the move branch on the first run, the recovery branch afterwards.
#include <orl/CodeIdentity.h>

#include "support/ContainerFiles.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

using orl::test::readFile;
using orl::test::runProcess;

// Runs unshare-preference twice on one container and checks the branch it reports each time. The
// first run finds the preference file in the home and moves it into the container's Data folder.
// The test then puts a link in its place and adds an archived copy, so the second run restores
// from the archive. The last call checks that a bad name is refused.
TEST(OrlctlUnsharePreference, PrintsTheBranchAndWhatMoved) {
    orl::test::TempDir dir;
    const std::string home = dir.mkdir("home");
    const std::string app = dir.sub("App.app");
    auto made =
        runProcess(ORLCTL_PATH, {"bundle", "create", app, "--bundle-id", "com.example.app", "--sandboxed"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(app));
    ASSERT_TRUE(identity);
    // The container is written by hand, and its metadata carries the application's designated
    // requirement, so that it belongs to the bundle just made.
    const std::string container = orl::test::writeContainer(
        home, "com.example.app",
        orl::PlistValue(orl::test::containerMetadata(2, {identity->designatedRequirement()->data()})));
    const std::string plain = "Library/Preferences/com.example.app.plist";
    dir.write("home/" + plain, "prefs");

    auto first =
        runProcess(ORLCTL_PATH, {"--home", home, "unshare-preference", "--app", app, "com.example.app"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // The whole output is compared, so an extra line fails too. The relative path is the same
    // below the home and below Data.
    EXPECT_EQ(first.out,
              "branch: move\nmoved " + home + "/" + plain + " -> " + container + "/Data/" + plain + "\nok\n");
    EXPECT_EQ(readFile(container + "/Data/" + plain), "prefs");

    // The copy is replaced by a link; the archive holds a regular copy to bring back.
    const std::string archived =
        dir.write("home/Library/Containers/com.example.app/OldData/20240101T000000.00+0000-00000001/" + plain,
                  "archived");
    // The file must go first, since symlink() fails when the name exists.
    unlink((container + "/Data/" + plain).c_str());
    ASSERT_EQ(symlink("/nowhere", (container + "/Data/" + plain).c_str()), 0);
    auto second = runProcess(
        ORLCTL_PATH, {"--home", home, "--json", "unshare-preference", "--app", app, "com.example.app"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // ordered_json compares keys in order, so this fixes their sequence as well.
    EXPECT_EQ(nlohmann::ordered_json::parse(second.out),
              (nlohmann::ordered_json{{"branch", "recovery"},
                                      {"moved", nlohmann::ordered_json::array()},
                                      {"restored",
                                       {{{"action", "restore"},
                                         {"source", archived},
                                         {"destination", container + "/Data/" + plain},
                                         {"result", "restored"}}}}}));
    EXPECT_EQ(readFile(container + "/Data/" + plain), "archived");

    // A slash in the preference name is refused with exit code 1.
    auto bad = runProcess(ORLCTL_PATH, {"--home", home, "unshare-preference", "--app", app, "a/b"});
    EXPECT_EQ(bad.exitCode, 1);
}

} // namespace
