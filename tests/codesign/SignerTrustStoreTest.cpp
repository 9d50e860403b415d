// The signer trust store: identifier patterns, the strict file format, files that must be
// ignored (and logged), ad-hoc pins by code digest, and the atomic writers.
#include <orl/CodeIdentity.h>
#include <orl/Log.h>
#include <orl/SignerTrustStore.h>
#include <orl/SigningKey.h>

#include "support/BundleFixture.h"
#include "support/FileStatus.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using orl::SignerTrustStore;
using orl::TrustEntry;
using orl::TrustScope;
using orl::test::BundleSpec;
using orl::test::TempDir;

namespace {

// Exercises the signer trust store from file text to trust decision. Tests put trust files in
// temporary user and system folders, either by hand or through addSigner and addAdHocPin, then
// call loadDefault and ask the loaded store about keys, digests or signed bundles. The fixture
// points both folders into one temporary directory and has to do so before the first load.
// Refusals are checked by their exact reason, both in rejectedFiles() and in the captured log.
// Changes on disk are followed by a new load before the store is asked again.
std::string hex(const std::array<uint8_t, 32> &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string signerFile(const orl::SignerPublicKey &key, const std::vector<std::string> &patterns) {
    std::string text = "orl-trusted-signer-v1\nkey " + hex(key) + "\n";
    for (const auto &p : patterns)
        text += "identifier " + p + "\n";
    return text;
}

// Without a key the bundle is signed ad hoc. A signingId makes the identifier in the signature
// differ from the bundle's own, which tells apart the two when patterns are matched.
BundleSpec spec(const std::string &bundleId, orl::SigningKeyRef key = nullptr,
                std::optional<std::string> signingId = std::nullopt) {
    BundleSpec result;
    result.bundleId = bundleId;
    result.key = std::move(key);
    result.signingId = std::move(signingId);
    return result;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one.
StaticCodeIdentityRef identityAt(const std::string &path) {
    ErrorRef error;
    auto identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(path), &error);
    EXPECT_TRUE(identity) << (error ? error->summary() : "");
    return identity;
}

// A temporary user folder (through XDG_CONFIG_HOME) and system folder.
class SignerTrustStoreTest : public ::testing::Test {
  protected:
    // Both folders must be redirected before a test calls loadDefault or a writer, or it would
    // work on the real trust folders of the machine.
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", tmp.sub("config"));
        SignerTrustStore::setSystemDirectoryOverride(systemDir);
        key = orl::SigningKey::generate();
        otherKey = orl::SigningKey::generate();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use both
        // keys without checking them.
        ASSERT_TRUE(key && otherKey);
    }
    // The override is static and outlives the fixture object, so it is cleared here to keep later
    // tests off a folder that belonged to this one.
    void TearDown() override { SignerTrustStore::setSystemDirectoryOverride(std::nullopt); }

    // Must stay ahead of userDir and systemDir: members are initialized in the order of
    // declaration, and both of those call tmp.sub().
    TempDir tmp;
    orl::test::ScopedEnvironment env;
    // Has to agree with the XDG_CONFIG_HOME value given in SetUp, plus the path the store adds
    // beneath it. The tests also spell this path out when they write files through tmp.
    const std::string userDir = tmp.sub("config/orl-containers/trusted-signers.d");
    const std::string systemDir = tmp.sub("system/trusted-signers.d");
    orl::SigningKeyRef key, otherKey;
};

} // namespace

// A pattern is a plain identifier, a prefix ending in ".*", or a lone "*". The prefix form keeps
// its dot and needs at least one character after it: "com.example.*" takes "com.example.mail" but
// neither "com.examplex.mail" nor "com.example.".
TEST(SignerTrustPatterns, MatchTable) {
    struct Case {
        const char *pattern;
        const char *identifier;
        bool matches;
    } cases[] = {
        {"com.example.*", "com.example.mail", true},
        {"com.example.*", "com.example.mail.helper", true},
        {"com.example.*", "com.examplex.mail", false},
        {"com.example.*", "com.example", false},
        {"com.example.*", "com.example.", false},
        {"com.example.*", "COM.EXAMPLE.MAIL", false}, // identifiers compare exactly
        {"com.example.*", "org.com.example.mail", false},
        {"com.example.mail", "com.example.mail", true},
        {"com.example.mail", "com.example.mailx", false},
        {"com.example.mail", "com.example", false},
        {"*", "com.example.mail", true},
        {"*", "anything at all", true},
        // Invalid patterns match nothing, not even what they spell.
        {"com.*.mail", "com.x.mail", false},
        {"com.example*", "com.examplex", false},
        {".*", "x", false},
        {"**", "com.example.mail", false},
        {"*.mail", "com.mail", false},
        {"", "", false},
        {" com.example.mail", " com.example.mail", false},
        {"com.example\tmail", "com.example\tmail", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SignerTrustStore::patternMatches(c.pattern, c.identifier), c.matches)
            << "\"" << c.pattern << "\" against \"" << c.identifier << "\"";
    EXPECT_TRUE(SignerTrustStore::isValidPattern("*"));
    // With true as second argument only plain identifiers pass, so both wildcard forms that are
    // valid elsewhere are refused.
    EXPECT_FALSE(SignerTrustStore::isValidPattern("*", true));
    EXPECT_FALSE(SignerTrustStore::isValidPattern("com.example.*", true));
    EXPECT_TRUE(SignerTrustStore::isValidPattern("com.example.mail", true));
}

TEST(SignerTrustFormat, ParsesWhatItFormatsAndRejectsEveryOtherShape) {
    TrustEntry entry;
    entry.value.fill(0xab);
    entry.identifiers = {"com.example.*", "org.example.tool"};
    // Formatting and parsing are checked against each other, so a change to the file format has to
    // be made on both sides.
    std::string text = SignerTrustStore::format(entry);
    std::string reason;
    auto parsed = SignerTrustStore::parse(text, &reason);
    ASSERT_TRUE(parsed) << reason;
    EXPECT_EQ(parsed->kind, TrustEntry::Kind::Signer);
    EXPECT_EQ(parsed->value, entry.value);
    EXPECT_EQ(parsed->identifiers, entry.identifiers);
    // Comment and blank lines are skipped wherever they stand after the header, and the "ad-hoc"
    // keyword selects the other kind of entry.
    auto commented = SignerTrustStore::parse("orl-trusted-signer-v1\n# Example Corp.\n\nad-hoc " +
                                                 std::string(64, 'c') + "\nidentifier com.x\n",
                                             &reason);
    ASSERT_TRUE(commented) << reason;
    EXPECT_EQ(commented->kind, TrustEntry::Kind::AdHoc);

    const std::string k = "key " + std::string(64, 'a') + "\n";
    const std::string h = "orl-trusted-signer-v1\n";
    // Most cases spoil one thing in an otherwise valid file, and the reason must match word for
    // word. A line is split at its first space: a leading space therefore gives an empty keyword,
    // and a doubled space becomes part of the value, which then is not 64 hex digits. The NUL case
    // passes its length, 17, since the literal would otherwise end at the NUL.
    struct Case {
        std::string text;
        const char *reason;
    } cases[] = {
        {"", "the file is empty"},
        {h + k + "identifier com.x", "the last line does not end with a newline"},
        {h + k + "identifier com.x\r\n", "the file holds a carriage return"},
        {h + k + std::string("identifier com\0x\n", 17), "the file holds a NUL byte"},
        {"orl-trusted-signer-v2\n" + k + "identifier com.x\n", "line 1: expected \"orl-trusted-signer-v1\""},
        {h + "identifier com.x\n", "no \"key\" or \"ad-hoc\" line"},
        {h + k, "no \"identifier\" line"},
        {h + k + k + "identifier com.x\n", "line 3: a second \"key\" or \"ad-hoc\" line"},
        {h + "key " + std::string(64, 'A') + "\nidentifier com.x\n",
         "line 2: \"key\" needs 64 lower-case hex digits"},
        {h + "key " + std::string(62, 'a') + "\nidentifier com.x\n",
         "line 2: \"key\" needs 64 lower-case hex digits"},
        {h + "key  " + std::string(64, 'a') + "\nidentifier com.x\n",
         "line 2: \"key\" needs 64 lower-case hex digits"},
        {h + k + "identifier\n", "line 3: expected a keyword, one space and a value"},
        {h + k + "identifiers com.x\n", "line 3: unknown keyword \"identifiers\""},
        {h + k + " identifier com.x\n", "line 3: unknown keyword \"\""},
        {h + k + "identifier com.x\nidentifier com.x\n", "line 4: the identifier of line 3 again"},
        {h + k + "identifier com.x \n", "line 3: not a valid identifier pattern"},
        {h + k + "identifier com.*.x\n", "line 3: not a valid identifier pattern"},
        {h + "ad-hoc " + std::string(64, 'a') + "\nidentifier com.*\n", "line 3: not a plain identifier"},
        {h + "ad-hoc " + std::string(64, 'a') + "\nidentifier com.x\nidentifier com.y\n",
         "line 4: an ad-hoc pin names one identifier"},
    };
    for (const auto &c : cases) {
        // Starts empty for each case, so a reason left from the previous one cannot pass for this
        // one.
        std::string why;
        EXPECT_FALSE(SignerTrustStore::parse(c.text, &why)) << c.reason;
        EXPECT_EQ(why, c.reason);
    }
}

TEST_F(SignerTrustStoreTest, IgnoresUnsafeAndMalformedFilesWholeWithTheirLogLines) {
    // The one file that must survive. The damaged files name otherKey instead, so trust in that
    // key could only come from a file that should have been ignored.
    const std::string good = tmp.write("config/orl-containers/trusted-signers.d/good.trust",
                                       signerFile(key->publicKey(), {"com.example.*"}));
    // A file that names a key and one good pattern before a bad line trusts nothing at all.
    const std::string malformed =
        tmp.write("config/orl-containers/trusted-signers.d/malformed.trust",
                  signerFile(otherKey->publicKey(), {"com.other.mail"}) + "bogus\n");
    const std::string writable = tmp.write("config/orl-containers/trusted-signers.d/writable.trust",
                                           signerFile(otherKey->publicKey(), {"com.writable.mail"}));
    // Sets the mode explicitly because the mode of a newly created file depends on the umask, and
    // the expected reason quotes 0664.
    ASSERT_EQ(::chmod(writable.c_str(), 0664), 0);
    // The filler is a comment line, so the content is well formed and size is the sole ground for
    // refusal.
    const std::string large = tmp.write("config/orl-containers/trusted-signers.d/large.trust",
                                        signerFile(otherKey->publicKey(), {"com.large.mail"}) + "#" +
                                            std::string(SignerTrustStore::kMaxTrustFileSize, 'x') + "\n");
    // The target is the valid file above, so the link is refused for being a link and not for what
    // it leads to.
    const std::string link = userDir + "/link.trust";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    // An ordinary open of a FIFO for reading waits for a writer. None exists here, so a loader
    // that opened it that way would hang the test.
    const std::string fifo = userDir + "/fifo.trust";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Names that are not trust files are not read at all.
    tmp.write("config/orl-containers/trusted-signers.d/notes.txt", "anything");
    // Ends in ".tmp-1" and not in ".trust", so it is passed over without a rejection; the exact
    // count of rejected files below would show one.
    tmp.write("config/orl-containers/trusted-signers.d/.good.trust.tmp-1", "anything");

    // Must be in place before loadDefault, which is when the refusals are logged.
    orl::log::ScopedCapture capture;
    auto store = SignerTrustStore::loadDefault();
    // ASSERT, because the next lines index the first entry.
    ASSERT_EQ(store->entries().size(), 1u);
    EXPECT_EQ(store->entries()[0].path, good);
    EXPECT_EQ(store->entries()[0].scope, TrustScope::User);
    EXPECT_TRUE(store->isSignerTrusted(key->publicKey(), "com.example.mail"));
    // Each identifier appears in just one of the refused files, so a failure names the file that
    // was wrongly accepted.
    for (const char *id : {"com.other.mail", "com.writable.mail", "com.large.mail"})
        EXPECT_FALSE(store->isSignerTrusted(otherKey->publicKey(), id)) << id;

    const std::pair<std::string, std::string> expected[] = {
        {fifo, "it is not a regular file"},
        {large, "it is larger than 65536 bytes"},
        {link, "it is a symbolic link"},
        {malformed, "it is malformed: line 4: expected a keyword, one space and a value"},
        {writable, "it may be written by group or others (mode 0664)"},
    };
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(store->rejectedFiles().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(store->rejectedFiles()[i].path, expected[i].first);
        EXPECT_EQ(store->rejectedFiles()[i].reason, expected[i].second);
        EXPECT_TRUE(capture.sink().contains(
            orl::log::Level::Error, "Ignoring trust file " + expected[i].first + ": " + expected[i].second))
            << expected[i].first;
    }
}

TEST_F(SignerTrustStoreTest, IgnoresFilesAndFoldersOfOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::string foreign =
        tmp.write("system/trusted-signers.d/foreign.trust", signerFile(key->publicKey(), {"com.example.*"}));
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    // Written before the folder changes hands. The file keeps its owner, so the folder's owner is
    // the only reason for it to be ignored.
    tmp.write("config/orl-containers/trusted-signers.d/mine.trust",
              signerFile(key->publicKey(), {"com.mine.*"}));
    ASSERT_EQ(::chown(userDir.c_str(), 12345, 12345), 0);

    orl::log::ScopedCapture capture;
    auto store = SignerTrustStore::loadDefault();
    EXPECT_TRUE(store->entries().empty());
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Error,
                                        "Ignoring trust file " + foreign +
                                            ": it is owned by uid 12345, not by the user or root"));
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Error,
                                        "Ignoring trust folder " + userDir +
                                            ": it is owned by uid 12345, not by the user or root"));
    // A refused folder counts as one rejection, whatever it holds, and the system scope is
    // reported ahead of the user scope.
    ASSERT_EQ(store->rejectedFiles().size(), 2u);
    EXPECT_EQ(store->rejectedFiles()[0].scope, TrustScope::System);
    EXPECT_EQ(store->rejectedFiles()[1].scope, TrustScope::User);
}

TEST_F(SignerTrustStoreTest, AGroupWritableFolderIsIgnoredWithEverythingInIt) {
    tmp.write("config/orl-containers/trusted-signers.d/good.trust",
              signerFile(key->publicKey(), {"com.example.*"}));
    // Only the folder's mode is loosened; the trust file inside is well formed, so the empty
    // result comes from the folder check.
    ASSERT_EQ(::chmod(userDir.c_str(), 0775), 0);
    orl::log::ScopedCapture capture;
    auto store = SignerTrustStore::loadDefault();
    EXPECT_TRUE(store->entries().empty());
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Error,
                                        "Ignoring trust folder " + userDir +
                                            ": it may be written by group or others (mode 0775)"));
    // Writing there is refused too: what it wrote would never be read.
    ErrorRef error;
    EXPECT_FALSE(
        SignerTrustStore::addSigner(key->publicKey(), {"com.example.*"}, TrustScope::User, nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorKeyFileInsecure);
}

TEST_F(SignerTrustStoreTest, SignedBundlesAreTrustedByKeyAndPattern) {
    // Both bundles claim the same identifier and differ only in key, so the decision below cannot
    // rest on the name.
    const std::string app = orl::test::makeSignedBundle(tmp.sub("Mail.app"), spec("com.example.mail", key));
    const std::string impostor =
        orl::test::makeSignedBundle(tmp.sub("Impostor.app"), spec("com.example.mail", otherKey));
    std::string path;
    ErrorRef error;
    // The path of the written file is kept because the reason for trust must name the file it came
    // from.
    ASSERT_TRUE(
        SignerTrustStore::addSigner(key->publicKey(), {"com.example.*"}, TrustScope::System, &path, &error))
        << error->summary();
    auto store = SignerTrustStore::loadDefault();

    auto trust = identityAt(app)->signerTrust(*store);
    EXPECT_TRUE(trust.trusted);
    EXPECT_EQ(trust.reason,
              "signer " + key->fingerprint() + " is trusted for \"com.example.mail\" by " + path);
    EXPECT_TRUE(store->trustForMigration(*identityAt(app)).trusted);

    auto untrusted = identityAt(impostor)->signerTrust(*store);
    EXPECT_FALSE(untrusted.trusted);
    EXPECT_EQ(untrusted.reason, "signer " + otherKey->fingerprint() + " is not a trusted signer");

    // The trusted key outside its patterns.
    orl::test::signBundle(impostor, spec("com.example.mail", key, "org.bank.app"));
    auto outside = identityAt(impostor)->signerTrust(*store);
    EXPECT_FALSE(outside.trusted);
    EXPECT_EQ(outside.reason, "signer " + key->fingerprint() + " is trusted, but not for \"org.bank.app\"");

    // Contents changed after signing: the signer is still trusted, but nothing is to be migrated.
    std::ofstream(app + "/" + orl::test::kFixtureResource) << "changed\n";
    // signerTrust goes by key and identifier and does not notice the changed resource;
    // trustForMigration also validates the bundle and so refuses.
    EXPECT_TRUE(identityAt(app)->signerTrust(*store).trusted);
    auto migration = store->trustForMigration(*identityAt(app));
    EXPECT_FALSE(migration.trusted);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the text after the colon comes from the validation and is left open.
    EXPECT_EQ(migration.reason.rfind("the bundle does not validate: ", 0), 0u) << migration.reason;
}

TEST_F(SignerTrustStoreTest, AdHocBundlesAreTrustedOnlyByTheirPinnedDigest) {
    const std::string app = orl::test::makeSignedBundle(tmp.sub("Dev.app"), spec("com.example.dev"));
    auto identity = identityAt(app);
    // Taken before the pin is written, so the trust found later is due to the pin.
    EXPECT_FALSE(identity->signerTrust(*SignerTrustStore::loadDefault()).trusted);

    std::string path;
    ErrorRef error;
    ASSERT_TRUE(SignerTrustStore::addAdHocPin(*identity, TrustScope::User, &path, &error))
        << error->summary();
    // The file name is derived from the digest, which gives each pinned build a file of its own.
    EXPECT_EQ(path, userDir + "/ad-hoc-" + hex(identity->codeDigest()) + ".trust");
    // Loads again so that the pin written above is read from disk.
    auto store = SignerTrustStore::loadDefault();
    auto trust = identity->signerTrust(*store);
    EXPECT_TRUE(trust.trusted) << trust.reason;
    EXPECT_EQ(trust.reason,
              "ad-hoc code " + hex(identity->codeDigest()) + " is pinned for \"com.example.dev\" by " + path);

    // The pin names one identifier: the same digest vouches for no other.
    EXPECT_FALSE(store->isAdHocPinned(identity->codeDigest(), "com.example.other"));

    // A rebuilt bundle has another code digest and is not trusted.
    std::ofstream(app + "/" + orl::test::kFixtureResource) << "rebuilt\n";
    // Changed contents need a new signature to validate, and it yields a new digest. The old pin
    // stays in its folder but no longer fits.
    orl::test::signBundle(app, spec("com.example.dev"));
    auto rebuilt = identityAt(app);
    auto notTrusted = rebuilt->signerTrust(*SignerTrustStore::loadDefault());
    EXPECT_FALSE(notTrusted.trusted);
    EXPECT_EQ(notTrusted.reason,
              "ad-hoc code " + hex(rebuilt->codeDigest()) + " is not pinned for \"com.example.dev\"");

    // Only ad-hoc code that validates can be pinned; signed code is trusted by its key.
    std::ofstream(app + "/" + orl::test::kFixtureResource) << "edited after signing\n";
    // The identity was opened before this edit, so the writer has to validate the files as they
    // are now and not rely on the earlier opening.
    EXPECT_FALSE(SignerTrustStore::addAdHocPin(*rebuilt, TrustScope::User, nullptr, &error));
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorContentsModified);
    const std::string signedApp =
        orl::test::makeSignedBundle(tmp.sub("Signed.app"), spec("com.example.s", key));
    // This bundle does validate; it is refused because it was signed with a key.
    EXPECT_FALSE(SignerTrustStore::addAdHocPin(*identityAt(signedApp), TrustScope::User, nullptr, &error));
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorInvalidArgument);
}

TEST_F(SignerTrustStoreTest, AddReplacesAtomicallyAndRemoveTakesTheKeyAway) {
    std::string path;
    ErrorRef error;
    ASSERT_TRUE(
        SignerTrustStore::addSigner(key->publicKey(), {"com.example.*"}, TrustScope::User, &path, &error))
        << error->summary();
    // The file is named after the key's fingerprint without its first seven characters. The same
    // key thus leads to the same file, which is why a second add replaces the first.
    EXPECT_EQ(path, userDir + "/" + key->fingerprint().substr(7) + ".trust");
    // User files are private to their owner, while the system file further down gets 0644 so that
    // other users can read it.
    EXPECT_EQ(orl::test::permissionsOf(path), 0600u);
    EXPECT_EQ(orl::test::permissionsOf(userDir), 0700u);
    // Adding again replaces the patterns; no temporary file is left behind.
    ASSERT_TRUE(
        SignerTrustStore::addSigner(key->publicKey(), {"org.example.tool", "*"}, TrustScope::User, &path));
    // Counts every item in the folder, so a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(userDir), fs::directory_iterator()), 1);
    auto store = SignerTrustStore::loadDefault();
    ASSERT_EQ(store->entries().size(), 1u);
    // The new patterns replace the old ones instead of joining them, and they keep the order in
    // which they were given.
    EXPECT_EQ(store->entries()[0].identifiers, (std::vector<std::string>{"org.example.tool", "*"}));

    std::string systemPath;
    ASSERT_TRUE(
        SignerTrustStore::addSigner(otherKey->publicKey(), {"com.other.*"}, TrustScope::System, &systemPath));
    EXPECT_EQ(orl::test::permissionsOf(systemPath), 0644u);
    EXPECT_EQ(systemPath.rfind(systemDir + "/", 0), 0u);

    // Invalid patterns write nothing.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{}, {"com.*.x"}, {"com.x", "com.x"}, {"com.x\nidentifier *"}}) {
        EXPECT_FALSE(
            SignerTrustStore::addSigner(otherKey->publicKey(), bad, TrustScope::User, nullptr, &error));
        EXPECT_EQ(error->code(), orl::kCodeSigningErrorInvalidArgument);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(userDir), fs::directory_iterator()), 1);

    // Removal works on one scope at a time.
    EXPECT_EQ(SignerTrustStore::remove(otherKey->fingerprint(), TrustScope::User, &error), 0);
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorInvalidArgument);
    EXPECT_EQ(SignerTrustStore::remove(key->fingerprint(), TrustScope::User, &error), 1);
    EXPECT_FALSE(fs::exists(path));
    store = SignerTrustStore::loadDefault();
    // The removed entry matched this identifier twice, by name and by "*", so any remnant of it
    // would show here.
    EXPECT_FALSE(store->isSignerTrusted(key->publicKey(), "org.example.tool"));
    // The system entry of the other key must outlast the removal in the user scope.
    EXPECT_TRUE(store->isSignerTrusted(otherKey->publicKey(), "com.other.x"));
    EXPECT_EQ(SignerTrustStore::remove(otherKey->fingerprint(), TrustScope::System, &error), 1);
    EXPECT_TRUE(SignerTrustStore::loadDefault()->entries().empty());
}

TEST_F(SignerTrustStoreTest, UnreadableFilesAndUnwritableFoldersFailCleanly) {
    // Root may read and write despite the mode bits, so these refusals can be seen only with
    // privileges dropped.
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    const std::string unreadable = tmp.write("config/orl-containers/trusted-signers.d/unreadable.trust",
                                             signerFile(key->publicKey(), {"com.example.*"}));
    ASSERT_EQ(::chmod(unreadable.c_str(), 0000), 0);
    // The folder has to exist before its mode is set. At 0555 it can be listed but takes no new
    // files, so the load gets through and the add fails.
    tmp.mkdir("system/trusted-signers.d");
    ASSERT_EQ(::chmod(systemDir.c_str(), 0555), 0);
    const orl::SignerPublicKey publicKey = key->publicKey();
    orl::test::runDroppingPrivileges([&] {
        orl::log::ScopedCapture capture;
        auto store = SignerTrustStore::loadDefault();
        EXPECT_TRUE(store->entries().empty());
        EXPECT_TRUE(
            capture.sink().contains(orl::log::Level::Error, "Ignoring trust file " + unreadable +
                                                                ": it cannot be opened: Permission denied"));
        ErrorRef error;
        EXPECT_FALSE(
            SignerTrustStore::addSigner(publicKey, {"com.example.*"}, TrustScope::System, nullptr, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), orl::kCodeSigningErrorIO);
        // The I/O error wraps the system's own; ASSERT guards the dereference that reads its errno
        // value.
        ASSERT_TRUE(error->underlyingError());
        EXPECT_EQ(error->underlyingError()->code(), EACCES);
    });
    // Checked after the privileged part ends: the failed add must leave nothing behind, not even a
    // temporary file.
    EXPECT_TRUE(fs::is_empty(systemDir));
}
