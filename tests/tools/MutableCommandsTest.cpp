// orlctl resolve and orlctl archive restore, run as a separate program over containers made in a
// fresh directory.
#include <orl/CodeIdentity.h>
#include <orl/SigningKey.h>

#include "support/BundleFixture.h"
#include "support/ContainerFiles.h"
#include "support/FileClock.h"
#include "support/OrlctlContainerFixture.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using orl::test::readFile;
using orl::test::runProcess;

// The archive tests below write com.example.App out in their literal paths and pass kId to the
// tool, so the two must stay equal.
constexpr const char *kId = orl::test::OrlctlContainerFixture::kAppId;

// Gives these tests a suite name of their own. The home, data, containerPath and dir members and
// the run() helper they use are inherited from the fixture.
class MutableCommands : public orl::test::OrlctlContainerFixture {};

// The first line of output is the expanded path as an ordinary program would see it. The second
// says where an action would land, and its label tells which kind of place that is.
TEST_F(MutableCommands, ResolvePrintsThePathAndWhereActionsWouldActOnIt) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // "~/Documents" and "${RealHome}/Documents" expand to the same first line and differ in the
    // second: the former is redirected into the container's data directory, the latter stays in
    // the real home. The spellings ${RealHome} and ${realhome} are both accepted. Under --json the
    // label becomes the key: container, realHome or outside.
    const Case cases[] = {
        {{"resolve", "${library}/Preferences", "--signing-id", kId},
         home + "/Library/Preferences\ncontainer: " + data + "/Library/Preferences\n"},
        {{"resolve", "~/Documents", "--signing-id", kId},
         home + "/Documents\ncontainer: " + data + "/Documents\n"},
        {{"resolve", "${RealHome}/Documents", "--signing-id", kId},
         home + "/Documents\nreal home: " + home + "/Documents\n"},
        {{"resolve", "${container}/x", "--signing-id", kId}, data + "/x\ncontainer: " + data + "/x\n"},
        {{"resolve", "/etc/hosts", "--signing-id", kId}, "/etc/hosts\noutside the container: /etc/hosts\n"},
        {{"resolve", "/etc/hosts", "--signing-id", kId, "--json"},
         "{\"path\":\"/etc/hosts\",\"outside\":\"/etc/hosts\"}\n"},
        {{"resolve", "${library}", "--signing-id", kId, "--json"},
         "{\"path\":\"" + home + "/Library\",\"container\":\"" + data + "/Library\"}\n"},
        {{"resolve", "${realhome}", "--json", "--signing-id", kId},
         "{\"path\":\"" + home + "\",\"realHome\":\"" + home + "\"}\n"},
    };
    for (const auto &c : cases) {
        // args[1] is the path specification in each row, which is why it labels the failures.
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, "");
    }
    // The temporary directory is not the container's either.
    auto r = run({"resolve", "${temporary}/x", "--signing-id", kId});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The leading newline in the searched text ties the label to the start of a line, so the same
    // words inside a path would not count.
    EXPECT_NE(r.out.find("\noutside the container: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\ncontainer: "), std::string::npos) << r.out;
}

// The bundle identifier differs from the signing identifier on purpose: ${bundleid} must expand to
// com.example.bundle while the container is still the one found under kId. Equal values would hide
// a mix-up of the two.
TEST_F(MutableCommands, ResolveForAnApplicationKnowsItsOwner) {
    orl::test::BundleSpec spec;
    spec.bundleId = "com.example.bundle";
    spec.signingId = kId;
    const std::string app = orl::test::makeSignedBundle(dir.sub("Example.app"), spec);
    // The container's access-control list names the application.
    auto identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(app));
    // An assertion rather than an expectation, because identity is dereferenced just below.
    ASSERT_TRUE(identity);
    // The bundle has to be signed before this step: the requirement stored in the metadata is read
    // from the finished signature.
    orl::test::writeContainer(
        home, kId,
        orl::PlistValue(orl::test::containerMetadata(2, {identity->designatedRequirement()->data()})));
    auto r = run({"resolve", "${library}/Preferences/${bundleid}.plist", "--app", app});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, home + "/Library/Preferences/com.example.bundle.plist\ncontainer: " + data +
                         "/Library/Preferences/com.example.bundle.plist\n");
}

// Two bundles carry the right identifier and must still be refused: one signed with a different
// key, and the owner's own after a resource was altered. Commands that would use the container
// fail with one common message, while info succeeds and gives the reason for each bundle.
TEST_F(MutableCommands, AnApplicationTheContainerDoesNotAllowIsRefused) {
    orl::test::BundleSpec spec;
    spec.signingId = kId;
    // The key is set explicitly so that the second bundle, made from the same spec, differs from
    // the first in its key and not in its identifier.
    spec.key = orl::SigningKey::generate();
    const std::string app = orl::test::makeSignedBundle(dir.sub("Owner.app"), spec);
    auto identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(app));
    ASSERT_TRUE(identity);
    orl::test::writeContainer(
        home, kId,
        orl::PlistValue(orl::test::containerMetadata(2, {identity->designatedRequirement()->data()})));
    // Another key claiming the identifier, then the owner's bundle changed after signing.
    spec.key = orl::SigningKey::generate();
    const std::string impostor = orl::test::makeSignedBundle(dir.sub("Impostor.app"), spec);
    // The impostor goes first, so it is judged while the owner's bundle is still intact.
    for (const std::string &bundle : {impostor, app}) {
        // The stream is a temporary: it truncates the resource, writes, and closes at the end of
        // the statement, so the change is on disk before the commands below start.
        if (bundle == app) std::ofstream(app + "/" + orl::test::kFixtureResource) << "changed\n";
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"resolve", "~/x", "--app", bundle},
              std::vector<std::string>{"perform", "--app", bundle, "mkdir", "Documents/x"},
              std::vector<std::string>{"upgrade", "--app", bundle},
              std::vector<std::string>{"open", "--app", bundle}}) {
            SCOPED_TRACE(command[0] + " " + bundle);
            auto r = run(command);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      "orlctl: application \"" + bundle + "\" is not allowed to use the container \"" +
                          containerPath +
                          "\": its signer or code does not satisfy the container's requirements (POSIX 1)\n");
        }
        // info describes the bundle instead of using the container, so a refusal is part of its
        // answer and the exit status stays 0.
        auto r = run({"info", bundle});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(bundle == impostor ? "allows code: no (it is signed by "
                                                : "allows code: no (its contents do not match its signature"),
                  std::string::npos)
            << r.out;
    }
    // Neither refused perform may have made its directory before failing.
    EXPECT_NE(::access((data + "/Documents/x").c_str(), F_OK), 0);
}

// Pins the exit statuses apart: 1 when a well-formed request fails, 2 for wrong usage, 3 when the
// container does not exist.
TEST_F(MutableCommands, ResolveErrors) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err; // "*": any usage message
    };
    // ${signingid} fails here because --signing-id names no application, as the empty app name in
    // the message shows. The three usage rows give neither --app nor --signing-id, then both, then
    // no path.
    const Case cases[] = {
        {{"resolve", "${nope}", "--signing-id", kId},
         1,
         "orlctl: unknown variable ${nope} (com.tevik.sandbox.container 1264123907)\n"},
        {{"resolve", "${signingid}", "--signing-id", kId},
         1,
         "orlctl: failed to get signingid for app \"\" (com.tevik.sandbox.container 1264123913)\n"},
        {{"resolve", "~bob", "--signing-id", kId},
         1,
         "orlctl: path specification contains unsupported '~user/' reference (com.tevik.sandbox.container "
         "1264123907)\n"},
        {{"resolve", "x"}, 2, "*"},
        {{"resolve", "x", "--app", "/a", "--signing-id", kId}, 2, "*"},
        {{"resolve", "--signing-id", kId}, 2, "*"},
    };
    for (const auto &c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, "");
        if (c.err == "*")
            EXPECT_FALSE(r.err.empty());
        else
            EXPECT_EQ(r.err, c.err);
    }
    // No container for the identifier: a status and a message of its own.
    auto r = run({"resolve", "x", "--signing-id", "com.example.Missing"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err,
              "orlctl: no such container: " + home + "/Library/Containers/com.example.Missing (orlctl 10)\n");
}

// Three archive folders hold the same relative path, made in the order A, B, C. B must win: it is
// newer than A, and C holds a symbolic link.
TEST_F(MutableCommands, ArchiveRestoreCopiesTheNewestArchivedFileBack) {
    // Status-change times come from a coarse clock: each copy waits for a later tick.
    const std::string older =
        dir.write("home/Library/Containers/com.example.App/OldData/A/Library/Preferences/x.plist", "old");
    // A status-change time cannot be set to a chosen value as a modification time can, so the
    // order has to come from real waiting.
    orl::test::waitForFileClockAfter(dir.path(), orl::test::statusChangeTime(older));
    const std::string newer =
        dir.write("home/Library/Containers/com.example.App/OldData/B/Library/Preferences/x.plist", "new");
    // Without this wait the link in C might not be newer than B, and passing it over would prove
    // nothing.
    orl::test::waitForFileClockAfter(dir.path(), orl::test::statusChangeTime(newer));
    // A newest entry that is no regular file is passed over.
    dir.mkdir("home/Library/Containers/com.example.App/OldData/C/Library/Preferences");
    ASSERT_EQ(symlink("elsewhere", (containerPath + "/OldData/C/Library/Preferences/x.plist").c_str()), 0);
    dir.mkdir("home/Library/Containers/com.example.App/Data/Library/Preferences");

    // The request is spelled in a different case from the archived file. The match ignores that,
    // and the printed source and destination use the spelling on disk.
    auto r = run({"archive", "restore", kId, "library/preferences/X.plist"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, newer + " -> " + data + "/Library/Preferences/x.plist\n");
    EXPECT_EQ(readFile(data + "/Library/Preferences/x.plist"), "new");
    EXPECT_EQ(readFile(newer), "new") << "the archive keeps its copy";

    // An item is there now: nothing is replaced.
    r = run({"archive", "restore", kId, "Library/Preferences/x.plist", "--json"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("(HostFileServices 516)"), std::string::npos) << r.err;
    const json error = json::parse(r.out).at("error");
    EXPECT_EQ(error.at("domain"), "HostFileServices");
    EXPECT_EQ(error.at("code"), 516);
}

// A container without a matching archived file gives status 1, a missing container gives 3, and
// incomplete arguments give 2.
TEST_F(MutableCommands, ArchiveRestoreErrors) {
    auto r = run({"archive", "restore", kId, "Library/none.plist"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "orlctl: no archived file for \"Library/none.plist\" in " + containerPath + " (orlctl 6)\n");
    r = run({"archive", "restore", "com.example.Missing", "x"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err,
              "orlctl: no such container: " + home + "/Library/Containers/com.example.Missing (orlctl 10)\n");
    for (std::vector<std::string> usage :
         {std::vector<std::string>{"archive"}, {"archive", "restore", kId}}) {
        r = run(usage);
        // The argument count serves as the label, since it differs between the two rows.
        EXPECT_EQ(r.exitCode, 2) << usage.size();
    }
}

// Here --json stands before the command, while the test above puts it last; both positions must
// work.
TEST_F(MutableCommands, ArchiveRestoreJson) {
    const std::string archived =
        dir.write("home/Library/Containers/com.example.App/OldData/A/notes.txt", "n");
    auto r = run({"--json", "archive", "restore", kId, "notes.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Comparing parsed values leaves the order of the keys free but fails on a missing or extra
    // key.
    EXPECT_EQ(json::parse(r.out), (json{{"action", "restore"},
                                        {"source", archived},
                                        {"destination", data + "/notes.txt"},
                                        {"result", "restored"}}));
}

} // namespace
