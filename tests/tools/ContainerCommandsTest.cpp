// orlctl schema, info and path --app, run as a separate program over containers and bundles made
// in a fresh directory.
#include <orl/CodeIdentity.h>
#include <orl/SigningKey.h>

#include "support/BundleFixture.h"
#include "support/ContainerFiles.h"
#include "support/RunProcess.h"
#include "support/SchemaFiles.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using orl::test::runProcess;

// The fixture derives the container path from this identifier and signs its bundles with it, so a
// bundle and the container written for it meet at the same place under Library/Containers.
constexpr const char *kId = "com.example.App";

using orl::test::lines;

TEST(OrlctlSchema, PrintsBothSchemas) {
    auto r = runProcess(ORLCTL_PATH, {"schema"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto out = lines(r.out);
    // One heading and 18 steps for the personal schema, one heading and 13 steps for the
    // enterprise one, 33 lines in all. The personal steps split into 13 for 0 -> 1 (indices 1 to
    // 13) and 5 for 1 -> 2 (14 to 18), which puts the second heading at 19. The size is asserted
    // because the fixed indices below would otherwise run past the end.
    ASSERT_EQ(out.size(), 1u + 18u + 1u + 13u) << r.out;
    EXPECT_EQ(out[0], "personal (PersonalContainer): current version 2");
    EXPECT_EQ(out[1], "  0 -> 1: mkdir Documents");
    EXPECT_EQ(out[6], "  0 -> 1: mkdir Library/Application Support");
    EXPECT_EQ(out[13], "  0 -> 1: backup-exclude .cache");
    EXPECT_EQ(out[14], "  1 -> 2: symlink ${desktop} Desktop");
    EXPECT_EQ(out[18], "  1 -> 2: symlink ${movies} Videos");
    EXPECT_EQ(out[19], "enterprise (EnterpriseContainer): current version 1");
    // The enterprise schema is the personal one's first step.
    EXPECT_EQ(std::vector<std::string>(out.begin() + 20, out.end()),
              std::vector<std::string>(out.begin() + 1, out.begin() + 14));

    r = runProcess(ORLCTL_PATH, {"schema", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["personal"]["currentVersion"], 2);
    EXPECT_EQ(j["enterprise"]["currentVersion"], 1);
    ASSERT_EQ(j["personal"]["steps"].size(), 2u);
    ASSERT_EQ(j["enterprise"]["steps"].size(), 1u);
    EXPECT_EQ(j["personal"]["steps"][0], j["enterprise"]["steps"][0]);
    EXPECT_EQ(j["personal"]["steps"][0][0], json::array({"mkdir", "Documents"}));
    EXPECT_EQ(j["personal"]["steps"][1][4], json::array({"symlink", "${movies}", "Videos"}));
}

// Gives each test a fresh home with no container in it. A test signs a bundle with makeApp, turns
// its requirement into an access-control entry with requirementOf, writes the container metadata
// around that, and then starts the tool through run.
class OrlctlInfo : public ::testing::Test {
  protected:
    // Must stay the first member: home and containerPath are initialised from it in declaration
    // order.
    orl::test::TempDir dir;
    std::string home = dir.mkdir("home");
    std::string containerPath = orl::test::containerPathFor(home, kId);

    // Puts --home ahead of the caller's arguments, so it stands before the subcommand. The tests
    // pass --json on either side of the subcommand, and both positions have to work.
    orl::test::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home});
        // An empty user trust folder, whatever the account running the tests trusts.
        return runProcess(ORLCTL_PATH, args, {{"XDG_CONFIG_HOME", dir.sub("config")}});
    }
    // A signed, sandboxed bundle of kId with a key of its own.
    std::string makeApp(const std::string &name) {
        orl::test::BundleSpec spec;
        spec.bundleId = kId;
        // A new key on each call is what makes two bundles of the same identifier differ in
        // signer; the access-control tests depend on that.
        spec.key = orl::SigningKey::generate();
        return orl::test::makeSignedBundle(dir.sub(name), spec);
    }
    // Opens the signed bundle from disk and returns the bytes of its designated requirement, the
    // form in which containerMetadata takes an access-control entry.
    orl::PlistData requirementOf(const std::string &app) {
        auto identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(app));
        return identity->designatedRequirement()->data();
    }
};

TEST_F(OrlctlInfo, SigningIdentifier) {
    // Version 2 equals the current version of the personal schema, which gives "latest schema:
    // yes"; the single requirement gives the count of 1.
    orl::test::writeContainer(
        home, kId, orl::PlistValue(orl::test::containerMetadata(2, {requirementOf(makeApp("A.app"))})));
    auto r = run({"info", kId});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Eight lines when the argument is an identifier. Nothing is said about code or signer, since
    // no bundle was named to judge.
    EXPECT_EQ(r.out, "container: " + containerPath + "\ndata: " + containerPath +
                         "/Data\nversion: 2\ncurrent version: 2\nlatest schema: yes\nlegacy: no\nmigration: "
                         "finished\nrequirements: 1\n");

    r = run({"info", kId, "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The whole object is compared, so an extra field such as allowsCode would fail here as surely
    // as a wrong value.
    EXPECT_EQ(json::parse(r.out), (json{{"containerPath", containerPath},
                                        {"dataPath", containerPath + "/Data"},
                                        {"version", 2},
                                        {"currentVersion", 2},
                                        {"hasLatestSchema", true},
                                        {"legacy", false},
                                        {"migrationState", "finished"},
                                        {"aclCount", 1}}));
}

TEST_F(OrlctlInfo, ApplicationAndWhetherItsAclAllowsIt) {
    std::string app = makeApp("A.app");
    std::string other = makeApp("B.app"); // same identifier, another signer
    // The version is stored as -1 on purpose. Read as an unsigned 64-bit number it becomes
    // 18446744073709551615, which is what the UINT64_MAX check below expects, and a number that
    // large counts as having the latest schema.
    orl::test::writeContainer(home, kId,
                              orl::PlistValue(orl::test::containerMetadata(-1, {requirementOf(app)})));

    auto r = run({"--json", "info", app});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["version"], UINT64_MAX);
    EXPECT_EQ(j["hasLatestSchema"], true);
    EXPECT_EQ(j["allowsCode"], true);
    EXPECT_EQ(j["signerTrusted"], false); // the trust store is empty

    // B.app leads to the same container because its identifier is the same, but the access-control
    // list holds A.app's requirement. Being refused is a finding that info reports, not a failure,
    // so the exit code stays 0.
    r = run({"info", other});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    // The eight lines of the identifier form plus two about the bundle, at indices 8 and 9. Only
    // their beginnings are compared, because the fingerprint after "SHA256:" changes with the key
    // generated for each run.
    ASSERT_EQ(out.size(), 10u) << r.out;
    EXPECT_EQ(out[8].rfind("allows code: no (it is signed by SHA256:", 0), 0u) << out[8];
    EXPECT_EQ(out[9].rfind("signer trusted: no (signer SHA256:", 0), 0u) << out[9];
}

TEST_F(OrlctlInfo, LegacyContainer) {
    // A legacy container reports version 0, below the current 2, so it lacks the latest schema;
    // its one requirement is still counted as an access-control entry.
    orl::test::writeLegacyContainer(home, kId, requirementOf(makeApp("A.app")));
    auto r = run({"--json", "info", kId});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["legacy"], true);
    EXPECT_EQ(j["version"], 0);
    EXPECT_EQ(j["hasLatestSchema"], false);
    EXPECT_EQ(j["aclCount"], 1);
}

TEST_F(OrlctlInfo, ContainerThatCannotBeOpened) {
    std::string metadata = containerPath + "/Container.plist";
    // No container has been written yet. That case has its own exit code, 3, while the other
    // failures in this test exit with 1.
    auto r = run({"info", kId});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orlctl: no such container: " + containerPath + " (orlctl 10)\n");
    r = run({"info", kId, "--json"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(
        json::parse(r.out),
        (json{
            {"error",
             {{"domain", "orlctl"}, {"code", 10}, {"description", "no such container: " + containerPath}}}}));

    // Metadata that parses but has a Version and no Identity: the container is found, yet cannot
    // be opened.
    orl::test::writeContainer(
        home, kId, orl::PlistValue(orl::PlistDictionary{{"Version", orl::PlistValue(int64_t(1))}}));
    r = run({"info", kId, "--json"});
    EXPECT_EQ(r.exitCode, 1);
    // Compared as raw text rather than parsed, which also fixes the order of the fields, the
    // compact form and the closing newline. The readable message still goes to stderr under
    // --json, as the next check shows.
    EXPECT_EQ(r.out, "{\"error\":{\"domain\":\"com.tevik.sandbox.container\",\"code\":1264123908,"
                     "\"description\":\"key \\\"Identity\\\" missing from metadata\"}}\n");
    EXPECT_EQ(r.err,
              "orlctl: key \"Identity\" missing from metadata (com.tevik.sandbox.container 1264123908)\n");

    orl::test::BundleSpec spec;
    spec.bundleId = kId;
    // The container with the broken metadata is still in place, yet the error expected is the one
    // about the application, with a code ending in 911 instead of 908.
    spec.sandboxed = false;
    std::string plain = orl::test::makeSignedBundle(dir.sub("Plain.app"), spec);
    r = run({"info", plain});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: application is not velmed (com.tevik.sandbox.container 1264123911)\n");
}

// A permission failure is one short line; its diagnostic report shows under --verbose, indented,
// and stays in the JSON error object as a field.
TEST_F(OrlctlInfo, APermissionFailureIsOneLineAndItsReportComesWithVerbose) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    orl::test::writeContainer(
        home, kId, orl::PlistValue(orl::test::containerMetadata(2, {requirementOf(makeApp("A.app"))})));
    const std::string metadata = containerPath + "/Container.plist";
    // Another user's unreadable file: the owner's access cannot be repaired.
    ASSERT_EQ(chmod(metadata.c_str(), 0), 0);
    // Giving a file away needs privilege and can be refused even to root, for instance in a user
    // namespace that does not map the id; the test then skips instead of failing.
    if (chown(metadata.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "cannot give a file to another user here";
    // Root reads a file whatever its mode, so the tool has to run without privileges for the
    // failure to occur at all.
    orl::test::runDroppingPrivileges([&] {
        auto r = run({"info", kId});
        EXPECT_EQ(r.exitCode, 1);
        // The line from this plain run is the reference for the other two: --verbose must still
        // print it, and the JSON fields must add up to it.
        const auto err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("orlctl: ", 0), 0u) << err[0];
        EXPECT_EQ(err[0].find("RD/SRC"), std::string::npos) << err[0];
        // This looks for the two characters backslash and n, so a report squeezed into the line
        // with escaped line breaks fails as well.
        EXPECT_EQ(err[0].find("\\n"), std::string::npos) << err[0];
        EXPECT_EQ(err[0].find("tryLoad"), std::string::npos) << err[0];

        r = run({"--verbose", "info", kId});
        EXPECT_EQ(r.exitCode, 1);
        const std::string shown = "RD/SRC: ~/Library/Containers/" + std::string(kId) + "/Container.plist";
        const std::string reportLine = "\n  " + shown + "\n";
        // The newline put in front lets the search match a complete line even when it is the first
        // one of stderr.
        EXPECT_NE(("\n" + r.err).find("\n" + err[0] + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(reportLine), std::string::npos) << r.err;

        r = run({"--json", "info", kId});
        EXPECT_EQ(r.exitCode, 1);
        const json error = json::parse(r.out).at("error");
        // Rebuilds "orlctl: description (domain code)" from the separate fields and expects
        // exactly the line of the plain run.
        EXPECT_EQ("orlctl: " + error.at("description").get<std::string>() + " (" +
                      error.at("domain").get<std::string>() + " " +
                      std::to_string(error.at("code").get<int>()) + ")",
                  err[0]);
        const json report = error.at("report");
        // The report is an array with one string per line, without the two-space indent that
        // --verbose adds.
        EXPECT_NE(std::find(report.begin(), report.end(), json(shown)), report.end()) << r.out;
    });
}

// An argument that names a directory or ends in ".app" is a bundle, for info and path alike.
TEST_F(OrlctlInfo, ArgumentsThatNameABundle) {
    const std::string app = makeApp("A.app");
    orl::test::writeContainer(home, kId,
                              orl::PlistValue(orl::test::containerMetadata(2, {requirementOf(app)})));
    auto r = run({"info", app, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).at("allowsCode"), true);
    r = run({"path", app});
    EXPECT_EQ(r.out, containerPath + "\n") << r.err;

    // An existing file that is no bundle (a key file, say) is a bundle argument that fails so.
    const std::string missing = dir.sub("Missing.app");
    // Stands for a path that exists, is a regular file and does not end in ".app".
    const std::string keyFile = dir.write("signing.key", "not a bundle");
    for (const char *command : {"info", "path"}) {
        // Two commands with three arguments make six runs. The relative "Missing.app" checks that
        // the message repeats the argument as typed, without turning it into an absolute path.
        for (const std::string &argument : {missing, std::string("Missing.app"), keyFile}) {
            r = run({command, argument});
            EXPECT_EQ(r.exitCode, 1) << command;
            EXPECT_EQ(r.err, "orlctl: no application bundle at " + argument + " (orlctl 3)\n") << command;
        }
    }
    // No shell is involved, so the tool receives the tilde itself. The error about the bundle is
    // expected here too.
    r = run({"resolve", "~", "--app", missing});
    EXPECT_EQ(r.err, "orlctl: no application bundle at " + missing + " (orlctl 3)\n");

    // A signing identifier that ends in ".app" stays one.
    r = run({"path", "com.example.app"});
    EXPECT_EQ(r.out, home + "/Library/Containers/com.example.app\n") << r.err;
}

TEST_F(OrlctlInfo, PathOfAnApplication) {
    // This test writes no container, so the path has to come from the bundle's identifier and the
    // home alone.
    std::string app = makeApp("A.app");
    auto r = run({"path", "--app", app});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, containerPath + "\n");
    r = run({"path", "--app", app, "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), (json{{"containerPath", containerPath}}));

    orl::test::BundleSpec spec;
    spec.bundleId = kId;
    spec.sandboxed = false;
    std::string plain = orl::test::makeSignedBundle(dir.sub("Plain.app"), spec);
    r = run({"path", "--app", plain});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The same code as info gives for an application like this, but path names the bundle in its
    // own wording.
    EXPECT_EQ(r.err, "orlctl: " + plain + " is not Velm-enabled (com.tevik.sandbox.container 1264123911)\n");

    r = run({"path", "--app", dir.sub("missing.app")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("orlctl: "), std::string::npos);

    // One of the two, never both.
    EXPECT_EQ(run({"path", kId, "--app", app}).exitCode, 2);
}

} // namespace
