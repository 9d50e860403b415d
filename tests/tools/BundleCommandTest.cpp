// orlctl bundle: the built tool run as a user would, its output, exit codes and files.
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <orl/BundleSigner.h>
#include <orl/SigningKey.h>
#include <orl/URL.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace fs = std::filesystem;
using nlohmann::json;
using orl::test::ProcessResult;
using orl::test::TempDir;

namespace {

// Runs orlctl bundle keygen, create, sign and show on bundles in a temporary directory, and checks
// the output, the exit status and the files left behind. What passes from one call to the next is
// on disk: keygen must write a key before create or sign can use it, and a change to the contents
// makes show report the bundle as not valid until it is signed again. One test signs through the
// library in this process and reads with the tool, so that two hash implementations have to agree.
// Failures end with 1 when the work is refused and with 2 for wrong usage, and several tests then
// check that nothing was made or changed.
ProcessResult orlctl(const std::vector<std::string> &args) {
    return orl::test::runProcess(ORLCTL_PATH, args);
}

// Runs show in a new process, so the answer rests on the files alone. Exit status 0 is expected
// even when the contents no longer match the signature: "valid" tells that, not the status. Output
// that is not JSON gives a discarded value instead of an exception, which is_object() then reports
// as false.
json showJSON(const std::string &app) {
    auto r = orlctl({"bundle", "show", app, "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

class BundleCommandTest : public ::testing::Test {
  protected:
    // GoogleTest makes a new fixture object for each test, so names such as "k" can be used again
    // without meeting another test's files.
    TempDir tmp;
};

} // namespace

TEST_F(BundleCommandTest, KeygenWritesAPrivateKeyAndNeverPrintsIt) {
    const std::string key = tmp.sub("signing.key");
    auto r = orlctl({"bundle", "keygen", key});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type,
    // so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::exists(key + ".pub"));
    std::string secretText = orl::test::readFile(key);
    // The secret follows the first line break as 64 hex digits, which is 32 bytes. The length
    // check makes sure that the searches below look for the whole of it.
    std::string secretHex = secretText.substr(secretText.find('\n') + 1, 64);
    ASSERT_EQ(secretHex.size(), 64u);
    EXPECT_EQ(r.out.find(secretHex), std::string::npos);
    EXPECT_EQ(r.err.find(secretHex), std::string::npos);
    EXPECT_NE(r.out.find("SHA256:"), std::string::npos);

    // A second keygen to the same file fails and leaves the key alone. With --verbose the log
    // comes first on stderr; the tool's own line is the last.
    auto again = orlctl({"bundle", "keygen", key, "--verbose"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("\norlctl: "), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("(com.tevik.codesigning 10)"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find(secretHex), std::string::npos);
    // The whole text is compared, so a key file that was truncated or rewritten by the failed
    // keygen would show here.
    EXPECT_EQ(orl::test::readFile(key), secretText);
}

TEST_F(BundleCommandTest, CreateWithKeyAndEntitlementsThenShow) {
    const std::string key = tmp.sub("k");
    ASSERT_EQ(orlctl({"bundle", "keygen", key}).exitCode, 0);
    const std::string app = tmp.sub("Demo.app");
    // The type of an entitlement comes from the text of its value. true and false become booleans,
    // 42 and -7 integers, 1.5 a real number. A comma makes a list, and a trailing comma makes a
    // list of one: "a," gives ["a"]. Nothing after the = gives an empty string, and 1.2.3 is no
    // number, so it stays text.
    auto r = orlctl({"bundle",
                     "create",
                     app,
                     "--bundle-id",
                     "com.example.Demo",
                     "--signing-id",
                     "com.example.signer",
                     "--sandboxed",
                     "--key",
                     key,
                     "--entitlement",
                     "b=true",
                     "--entitlement",
                     "f=false",
                     "--entitlement",
                     "n=42",
                     "--entitlement",
                     "neg=-7",
                     "--entitlement",
                     "r=1.5",
                     "--entitlement",
                     "s=hello world",
                     "--entitlement",
                     "list=a,b",
                     "--entitlement",
                     "one=a,",
                     "--entitlement",
                     "e=",
                     "--entitlement",
                     "v=1.2.3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    json shown = showJSON(app);
    ASSERT_TRUE(shown.is_object()) << shown;
    std::vector<std::string> keys;
    for (auto it = shown.begin(); it != shown.end(); ++it)
        keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    // The exact set of keys is compared, so a field added to the output of show or dropped from it
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"bundleIdentifier", "entitlements", "requirement", "sandboxed",
                                              "signer", "signingIdentifier", "trust", "trusted", "valid"}));
    EXPECT_EQ(shown["signingIdentifier"], "com.example.signer");
    EXPECT_EQ(shown["bundleIdentifier"], "com.example.Demo");
    EXPECT_EQ(shown["sandboxed"], true);
    EXPECT_EQ(shown["valid"], true);
    // The expected fingerprint is computed in this process from the .pub file, so the signer that
    // show prints has to belong to the key pair that keygen wrote.
    auto publicKey = orl::SigningKey::readPublicKeyFromFile(key + ".pub");
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(shown["signer"], orl::SigningKey::fingerprint(*publicKey));
    EXPECT_EQ(shown["requirement"],
              "identifier \"com.example.signer\" and signer key " + shown["signer"].get<std::string>());
    // --sandboxed appears as an entitlement of its own, com.tevik.security.app-sandbox, next to
    // the ten given by --entitlement.
    EXPECT_EQ(shown["entitlements"], json::parse(R"({
        "com.tevik.security.app-sandbox": true, "b": true, "f": false, "n": 42, "neg": -7, "r": 1.5,
        "s": "hello world", "list": ["a", "b"], "one": ["a"], "e": "", "v": "1.2.3"})"));

    // The JSON answer of create is the same object.
    EXPECT_EQ(json::parse(orlctl({"--json", "bundle", "sign", app, "--key", key}).out), shown);
}

TEST_F(BundleCommandTest, ShowTellsWhetherTheContentsStillMatchAndSignRepairsIt) {
    const std::string app = tmp.sub("Plain.app");
    ASSERT_EQ(orlctl({"bundle", "create", app, "--bundle-id", "com.example.Plain", "--signing-id",
                      "com.example.sig", "--entitlement", "x=1"})
                  .exitCode,
              0);
    auto text = orlctl({"bundle", "show", app});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    for (const char *line :
         {"Signing identifier: com.example.sig\n", "Bundle identifier: com.example.Plain\n",
          "Sandboxed: no\n", "Signer: ad hoc\n", "  x = 1\n", "Valid: yes\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in:\n" << text.out;
    // An ad-hoc signature has no signer key to name, so its requirement holds a code digest
    // instead. The digest depends on the contents, so only the text before it is compared.
    EXPECT_NE(text.out.find("Requirement: identifier \"com.example.sig\" and code digest "),
              std::string::npos);

    // No signed file is touched: a file added after signing is enough to make the bundle not
    // valid.
    std::ofstream(app + "/Contents/Resources/new.txt") << "added\n";
    EXPECT_EQ(showJSON(app)["valid"], false);
    EXPECT_NE(orlctl({"bundle", "show", app}).out.find("Valid: no ("), std::string::npos);

    // Signing again keeps the identifier and the entitlements, and adds the new one.
    auto resigned = orlctl({"bundle", "sign", app, "--entitlement", "y=two", "--json"});
    ASSERT_EQ(resigned.exitCode, 0) << resigned.err;
    json shown = showJSON(app);
    EXPECT_EQ(shown["valid"], true);
    EXPECT_EQ(shown["signingIdentifier"], "com.example.sig");
    EXPECT_EQ(shown["entitlements"], json::parse(R"({"x": 1, "y": "two"})"));
}

// orlctl has no libcrypto in its process, so it hashes a bundle with libsodium until it has hashed
// the small-hash budget (256 KiB), and with libcrypto after that; this test program signs with
// libcrypto throughout. Each bundle's digest must come out the same: one within the budget, one
// whose large file crosses it in the middle of the walk, and one whose listing alone crosses it.
TEST_F(BundleCommandTest, ShowAgreesWithTheSignerOnEitherSideOfTheHashingBudget) {
    struct Case {
        const char *name;
        size_t smallFiles;
        // 0 means that no large file is written.
        size_t largeFileBytes;
    };
    // The budget is 262,144 bytes. Large has one file of 614,400 bytes, which is over it alone.
    // The 5000 files of Many hold only 23,890 bytes together ("0\n" to "4999\n"), so there the
    // long file names have to carry the walk past the budget.
    const Case cases[] = {{"Small", 3, 0}, {"Large", 3, 600 * 1024}, {"Many", 5000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app = tmp.sub(std::string(c.name) + ".app");
        const auto url = orl::URL::fileURLWithPath(app);
        ErrorRef error;
        ASSERT_TRUE(orl::BundleSigner::createBundle(url, std::string("com.example.") + c.name, &error));
        fs::create_directories(app + "/Contents/Resources/a");
        for (size_t i = 0; i < c.smallFiles; ++i)
            std::ofstream(app + "/Contents/Resources/a/item-with-a-name-of-some-length-" + std::to_string(i))
                << i << "\n";
        if (c.largeFileBytes) {
            std::string bytes(c.largeFileBytes, '\0');
            // The product is shifted first and its low byte kept: i = 1 gives 324027, whose low
            // byte is 187. The bytes vary along the file but are the same in each run, so a
            // failure can be repeated.
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(i * 2654435761u >> 13);
            std::ofstream(app + "/Contents/Resources/large.bin", std::ios::binary) << bytes;
        }
        fs::create_symlink("a", app + "/Contents/Resources/link");
        // The files and the link above were added after createBundle(), so this signature is the
        // one that covers them. Signing has to stay after the last of them.
        ASSERT_TRUE(orl::BundleSigner::signBundle(url, {}, &error)) << error->summary();
        EXPECT_EQ(showJSON(app)["valid"], true);

        // A change is seen in the first file walked (hashed with libsodium) and in the last one, the
        // executable (with libcrypto once the budget is spent).
        const std::string first = app + "/Contents/Resources/a/item-with-a-name-of-some-length-0";
        const std::string original = orl::test::readFile(first);
        // The stream is a temporary, destroyed at the end of the statement, so the text is written
        // out and the file closed before show runs in another process.
        std::ofstream(first, std::ios::app) << "changed";
        EXPECT_EQ(showJSON(app)["valid"], false);
        // Putting the same bytes back makes the bundle valid again, so the check rests on contents
        // and not on file times. It also gives the change to the executable below a valid bundle
        // to start from.
        std::ofstream(first, std::ios::trunc) << original;
        EXPECT_EQ(showJSON(app)["valid"], true);
        std::ofstream(app + "/Contents/bin/" + c.name, std::ios::app) << "# changed\n";
        EXPECT_EQ(showJSON(app)["valid"], false);
    }
}

TEST_F(BundleCommandTest, ShowEscapesControlCharactersThatABundleCarries) {
    // A bundle's author chooses its identifiers and entitlement keys; showing them must not let it
    // send terminal escapes or forge lines.
    const std::string app = tmp.sub("Escape.app");
    // The identifier holds an escape byte and a line break followed by a forged "Valid: yes" line;
    // the entitlement key holds a tab. The hex escape in the literal ends at "[", which is not a
    // hex digit.
    ASSERT_EQ(orlctl({"bundle", "create", app, "--bundle-id", "com.example.Escape", "--signing-id",
                      "com.example.\x1b[2J\nValid: yes", "--entitlement", "k\ty=1"})
                  .exitCode,
              0);
    auto text = orlctl({"bundle", "show", app});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // The raw byte must be gone and a visible form must stand in its place: the escape byte prints
    // as the four characters \x1b and the line break as \n, so the forged text stays on the
    // identifier's own line.
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Signing identifier: com.example.\\x1b[2J\\nValid: yes\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  k\\ty = 1\n"), std::string::npos) << text.out;
}

TEST_F(BundleCommandTest, EntitlementsFromAFile) {
    const std::string file = tmp.write("ent.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>com.tevik.security.app-sandbox</key><true/>
<key>com.tevik.security.temporary-exception.shared-preference.read-only</key>
<array><string>com.example.Shared</string></array>
</dict></plist>
)");
    const std::string app = tmp.sub("F.app");
    // Each --entitlement takes one value: APP may come after it.
    auto r = orlctl({"bundle", "create", "--bundle-id", "com.example.F", "--entitlements", file,
                     "--entitlement", "extra=false", app});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json shown = showJSON(app);
    // --sandboxed was not given: the value follows from the app-sandbox entitlement in the file.
    EXPECT_EQ(shown["sandboxed"], true);
    EXPECT_EQ(shown["entitlements"]["com.tevik.security.temporary-exception.shared-preference.read-only"],
              json::parse(R"(["com.example.Shared"])"));
    // Entitlements from the file and from --entitlement are merged; neither replaces the other as
    // a whole.
    EXPECT_EQ(shown["entitlements"]["extra"], false);
}

TEST_F(BundleCommandTest, UsageErrorsExitWithTwo) {
    const std::string app = tmp.sub("U.app");
    // Besides missing arguments, wrong usage covers an entitlement with no =, one with nothing
    // before the =, and an entitlements file that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {"bundle"},
        {"bundle", "create", app},
        {"bundle", "create", app, "--bundle-id", "com.example.U", "--entitlement", "noequals"},
        {"bundle", "create", app, "--bundle-id", "com.example.U", "--entitlement", "=value"},
        {"bundle", "create", app, "--bundle-id", "com.example.U", "--entitlements", tmp.sub("missing.plist")},
        {"bundle", "show"},
        {"bundle", "keygen"},
    };
    for (const auto &args : cases) {
        auto r = orlctl(args);
        EXPECT_EQ(r.exitCode, 2) << args.back() << ": " << r.err;
    }
    // The cases that name a bundle share this one path, so a single check after the loop shows
    // that none of them made it.
    EXPECT_FALSE(fs::exists(app));
}

TEST_F(BundleCommandTest, LibraryErrorsExitWithOne) {
    const std::string unsignedApp = tmp.mkdir("Unsigned.app/Contents");
    tmp.write("Unsigned.app/Contents/Bundle.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>BundleIdentifier</key><string>com.example.U</string>
<key>Executable</key><string>Contents/bin/U</string></dict></plist>
)");
    // This bundle has a Bundle.plist but no signature. That is an error with exit status 1, unlike
    // a signed bundle whose contents have changed, which show reports with status 0.
    auto show = orlctl({"bundle", "show", tmp.sub("Unsigned.app")});
    EXPECT_EQ(show.exitCode, 1);
    EXPECT_EQ(show.err.rfind("orlctl: ", 0), 0u) << show.err;
    EXPECT_NE(show.err.find("(com.tevik.codesigning 3)\n"), std::string::npos) << show.err;

    // An insecure key file stops create before anything is made.
    const std::string key = tmp.sub("k");
    ASSERT_EQ(orlctl({"bundle", "keygen", key}).exitCode, 0);
    // keygen made the file with mode 0600; letting group and others read it is enough for create
    // to refuse the key.
    chmod(key.c_str(), 0644);
    auto create =
        orlctl({"bundle", "create", tmp.sub("K.app"), "--bundle-id", "com.example.K", "--key", key});
    EXPECT_EQ(create.exitCode, 1);
    EXPECT_NE(create.err.find("(com.tevik.codesigning 8)"), std::string::npos) << create.err;
    EXPECT_FALSE(fs::exists(tmp.sub("K.app")));

    // Creating over an existing bundle fails and leaves it alone.
    ASSERT_EQ(orlctl({"bundle", "create", tmp.sub("E.app"), "--bundle-id", "com.example.E"}).exitCode, 0);
    // The second create gives another bundle identifier, so an overwritten bundle would differ
    // from this snapshot.
    json before = showJSON(tmp.sub("E.app"));
    EXPECT_EQ(orlctl({"bundle", "create", tmp.sub("E.app"), "--bundle-id", "com.example.Other"}).exitCode, 1);
    EXPECT_EQ(showJSON(tmp.sub("E.app")), before);
}

TEST_F(BundleCommandTest, RefusesABundleIdentifierThatFailsTheSanityCheck) {
    const std::string app = tmp.sub("Bad.app");
    // The offset counts from 0, so the slash in "bad/id" is at 3. The check comes before the
    // bundle's folder is made.
    auto r = orlctl({"bundle", "create", app, "--bundle-id", "bad/id"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: invalid character in bundle Id \"bad/id\" at offset 3 (POSIX 100022)\n");
    EXPECT_FALSE(fs::exists(app));

    // sign checks the identifier in the bundle's Bundle.plist.
    const std::string other = tmp.sub("Edited.app");
    ASSERT_EQ(orlctl({"bundle", "create", other, "--bundle-id", "com.example.E"}).exitCode, 0);
    // Kept as text, to show at the end that the refused sign did not write a new signature.
    const std::string signature = orl::test::readFile(other + "/Contents/Signature.plist");
    tmp.write("Edited.app/Contents/Bundle.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>BundleIdentifier</key><string>com.example.${x}</string>
<key>Executable</key><string>Contents/bin/Edited</string></dict></plist>
)");
    r = orlctl({"bundle", "sign", other, "--json"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("invalid character in bundle Id \"com.example.${x}\""), std::string::npos) << r.err;
    // With --json a failure is told twice: as a line on stderr and as an object with the error
    // code on stdout.
    EXPECT_EQ(json::parse(r.out).at("error").at("code"), 100022);
    EXPECT_EQ(orl::test::readFile(other + "/Contents/Signature.plist"), signature);
}

TEST_F(BundleCommandTest, SignWithoutAKeyKeepsAKeySignatureUnlessToldAdHoc) {
    const std::string key = tmp.sub("k");
    ASSERT_EQ(orlctl({"bundle", "keygen", key}).exitCode, 0);
    const std::string app = tmp.sub("S.app");
    ASSERT_EQ(orlctl({"bundle", "create", app, "--bundle-id", "com.example.S", "--key", key}).exitCode, 0);
    const std::string signer = showJSON(app).at("signer");
    // If the bundle were ad hoc from the start, the checks below that the signer stays the same
    // would pass without proving anything.
    ASSERT_NE(signer, "ad hoc");

    auto r = orlctl({"bundle", "sign", app});
    // Leaving out both --key and --ad-hoc is refused only because this bundle has a key signature,
    // so the status is 1 and not the 2 of wrong usage.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: " + app + " is signed with the key " + signer +
                         ": give --key KEYFILE to sign it with a key again, or --ad-hoc to replace the key "
                         "signature by an ad-hoc one (orlctl 7)\n");
    EXPECT_EQ(showJSON(app).at("signer"), signer);

    EXPECT_EQ(orlctl({"bundle", "sign", app, "--key", key}).exitCode, 0);
    EXPECT_EQ(showJSON(app).at("signer"), signer);
    // --ad-hoc and --key contradict each other whatever the bundle holds, so this is wrong usage.
    EXPECT_EQ(orlctl({"bundle", "sign", app, "--ad-hoc", "--key", key}).exitCode, 2);
    // From here on the key signature is gone, so the steps that need it have to come before this
    // one.
    r = orlctl({"bundle", "sign", app, "--ad-hoc"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(showJSON(app).at("signer"), "ad hoc");
    // An ad-hoc bundle signs ad hoc again without being told.
    EXPECT_EQ(orlctl({"bundle", "sign", app}).exitCode, 0);
}
