// Creation migrates the real home's data only for code whose signer the trust store trusts for
// its identifier; any other validly signed bundle gets its container without the data.
#include <orl/ORLMutableContainer.h>
#include <orl/SignerTrustStore.h>
#include <orl/SigningKey.h>

#include <orl/ORLContainerErrors.h>

#include "support/CreationFixture.h"
#include "support/TreeSnapshot.h"
#include "support/Unprivileged.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace orl;
using namespace orl::test;

namespace {

// Checks how trust in a bundle's signer decides whether a new container receives the home's data.
// SetUp makes two keys, signs the bundle with the owner's and trusts that key for "com.example.*";
// each test then changes the bundle or the trust store and creates the container. There are three
// outcomes: trusted code migrates, untrusted code gets a complete container plus a reason for the
// skipped migration, and trust that cannot be decided fails the creation before anything is
// written. Whenever a bundle is remade, its identity has to be read again, or the two no longer
// match. A skipped migration is recorded in the metadata and can be run later.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Everything but the key keeps its default. A BundleSpec without a key gives an ad-hoc signature,
// which the pinning tests use.
BundleSpec signedBy(SigningKeyRef key) {
    BundleSpec spec;
    spec.key = std::move(key);
    return spec;
}

class MigrationTrust : public CreationFixture {
  protected:
    void SetUp() override {
        owner = SigningKey::generate();
        impostor = SigningKey::generate();
        ASSERT_TRUE(owner && impostor);
        setUpWith(1, signedBy(owner));
        // The fixture trusted the bundle for its exact identifier; start from an empty store
        // and trust the owner's key the way a package would.
        fs::remove_all(tmp.sub("config"));
        ASSERT_TRUE(SignerTrustStore::addSigner(owner->publicKey(), {"com.example.*"}, TrustScope::System));
        prefs = tmp.write("home/Library/Preferences/com.example.App.plist", "prefs");
        document = tmp.write("home/Documents/Draft.txt", "draft");
        // Capturing starts last, so the log holds what the test itself causes and not the set-up.
        capture = std::make_unique<log::ScopedCapture>();
    }

    // Remakes the bundle as `spec` says without trusting it.
    void remakeUntrusted(const BundleSpec &spec) {
        fs::remove_all(bundlePath);
        makeSignedBundle(bundlePath, spec);
        // Read only after the new bundle is in place. An identity from the old bundle would lead
        // to the "changed since its code identity was read" reason instead of the one under test.
        identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath));
        ASSERT_TRUE(identity);
    }

    // Creation succeeds, the container is complete, and nothing of the real home moved.
    void expectContainerWithoutMigration(const std::string &reason) {
        // The snapshot is compared after creation, which catches a change to any preference file
        // and not just the loss of the one that the test knows by name.
        const auto before = snapshotTree(home + "/Library/Preferences");
        ErrorRef error;
        auto c = create(&error);
        ASSERT_TRUE(c) << error->summary();
        EXPECT_TRUE(c->isNewlyCreatedContainer());
        EXPECT_TRUE(c->hasLatestSchema());
        EXPECT_TRUE(exists(containerPath + "/Container.plist"));
        ASSERT_TRUE(c->migrationSkippedReason());
        EXPECT_EQ(*c->migrationSkippedReason(), reason);
        EXPECT_TRUE(capture->sink().contains(log::Level::Default, "Not migrating data into new container " +
                                                                      containerPath + ": " + reason));
        EXPECT_EQ(snapshotTree(home + "/Library/Preferences"), before);
        EXPECT_TRUE(exists(prefs));
        EXPECT_TRUE(exists(document));
        EXPECT_FALSE(exists(containerPath + "/Data/Library/Preferences/com.example.App.plist"));
        // The container is the impostor's now, but the data never became part of it: opening it
        // again later does not migrate either.
        auto again = create(&error);
        ASSERT_TRUE(again) << error->summary();
        EXPECT_FALSE(again->isNewlyCreatedContainer());
        EXPECT_TRUE(exists(prefs));
    }

    SigningKeyRef owner, impostor;
    std::string prefs, document;
};

} // namespace

TEST_F(MigrationTrust, ATrustedSignersBundleMigrates) {
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_FALSE(c->migrationSkippedReason());
    EXPECT_FALSE(exists(prefs));
    EXPECT_TRUE(exists(containerPath + "/Data/Library/Preferences/com.example.App.plist"));
}

TEST_F(MigrationTrust, AnUntrustedKeyClaimingTheIdentifierGetsAContainerWithoutTheData) {
    // The identifier is the same as the owner's; only the key differs. Claiming a name is not
    // enough, and the reason gives the fingerprint of the key that was really used.
    remakeUntrusted(signedBy(impostor));
    expectContainerWithoutMigration("signer " + impostor->fingerprint() + " is not a trusted signer");
}

TEST_F(MigrationTrust, ATrustedKeyOutsideItsPatternsDoesNotMigrate) {
    // Drops the "com.example.*" entry from SetUp, which would still match. The key is then known
    // for another identifier only, and the reason says so instead of calling the signer untrusted.
    fs::remove_all(tmp.sub("system-trust"));
    ASSERT_TRUE(SignerTrustStore::addSigner(owner->publicKey(), {"com.example.Other"}, TrustScope::User));
    expectContainerWithoutMigration("signer " + owner->fingerprint() +
                                    " is trusted, but not for \"com.example.App\"");
}

TEST_F(MigrationTrust, AnAdHocBundleMigratesOnlyWhileItsDigestIsPinned) {
    remakeUntrusted(BundleSpec{});
    auto code = std::dynamic_pointer_cast<const StaticCodeIdentity>(identity);
    ASSERT_TRUE(SignerTrustStore::addAdHocPin(*code, TrustScope::User));
    // Rebuilt after pinning: another code digest.
    std::ofstream(bundlePath + "/" + kFixtureResource) << "rebuilt\n";
    signBundle(bundlePath, BundleSpec{});
    identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath));
    auto rebuilt = std::dynamic_pointer_cast<const StaticCodeIdentity>(identity);
    ASSERT_TRUE(rebuilt);
    ASSERT_NE(rebuilt->codeDigest(), code->codeDigest());
    std::string digest;
    // The message shows the digest as two lower-case hex digits for each byte, so 0x0a becomes
    // "0a".
    for (uint8_t b : rebuilt->codeDigest())
        digest += fmt::format("{:02x}", b);
    expectContainerWithoutMigration("ad-hoc code " + digest + " is not pinned for \"com.example.App\"");
}

TEST_F(MigrationTrust, APinnedAdHocBundleMigrates) {
    remakeUntrusted(BundleSpec{});
    ASSERT_TRUE(SignerTrustStore::addAdHocPin(*std::dynamic_pointer_cast<const StaticCodeIdentity>(identity),
                                              TrustScope::User));
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_FALSE(c->migrationSkippedReason());
    EXPECT_FALSE(exists(prefs));
}

TEST_F(MigrationTrust, PreferencesAndAutosavedDocumentsMoveOnlyForABundleIdentifierTheSignerIsTrustedFor) {
    // Two identifiers are in play. The signing identifier is com.example.App in all cases and lets
    // the migration run; the bundle identifier decides whether the preference and autosave files
    // named after it may move. "com.example.Other" fits "com.example.*", "com.victim.Mail" does
    // not.
    struct Case {
        std::string bundleId;
        bool homeFilesMove;
    };
    // The owner's key is trusted for "com.example.*"; the signing identifier is com.example.App.
    const Case cases[] = {{"com.example.App", true}, {"com.example.Other", true}, {"com.victim.Mail", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bundleId);
        // Clears the whole home, so that no files from the round before are left to affect this
        // one.
        fs::remove_all(home);
        tmp.mkdir("home");
        const std::string victimPrefs = tmp.write("home/Library/Preferences/" + c.bundleId + ".plist", "p");
        tmp.mkdir("home/Library/Autosave Information");
        const std::string autosave =
            tmp.write("home/Library/Autosave Information/" + c.bundleId + ".plist", "");
        writePlistFile(autosave, PlistValue(PlistArray{}), PlistFormat::Binary);
        const std::string cache = tmp.write("home/Library/Caches/kept/blob", "c");
        BundleSpec spec = signedBy(owner);
        spec.bundleId = c.bundleId;
        spec.signingId = "com.example.App";
        remakeUntrusted(spec);
        // The spec is passed along so that the bundle is signed with the same key and identifiers
        // once the manifest is in it.
        writeManifest(
            PlistValue(PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("Library/Caches/kept")})}}),
            spec);
        ErrorRef error;
        auto container = create(&error);
        ASSERT_TRUE(container) << error->summary();
        // The migration as a whole is not skipped in any case; holding back only the files named
        // after the bundle has a reason of its own.
        EXPECT_FALSE(container->migrationSkippedReason());
        EXPECT_EQ(exists(victimPrefs), !c.homeFilesMove);
        EXPECT_EQ(exists(autosave), !c.homeFilesMove);
        EXPECT_EQ(container->homeFilesSkippedReason().has_value(), !c.homeFilesMove);
        // The manifest is the signer's own: it runs either way.
        EXPECT_FALSE(exists(cache));
    }
}

TEST_F(MigrationTrust, TrustThatCannotBeDecidedFailsTheCreationAndALaterOneDecidesAgain) {
    // A trust file the user cannot read, and a bundle file the user cannot read: neither is
    // "untrusted". The signer is trusted only by the unreadable file.
    fs::remove_all(tmp.sub("system-trust"));
    ASSERT_TRUE(SignerTrustStore::addSigner(owner->publicKey(), {"com.example.*"}, TrustScope::User));
    const std::string trustFolder = SignerTrustStore::userDirectory();
    const std::string unreadableBundleFile = bundlePath + "/" + kFixtureResource;
    for (const std::string &unreadable : {trustFolder, unreadableBundleFile}) {
        SCOPED_TRACE(unreadable);
        ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
        // Root reads files whatever their mode, so the chmod above would have no effect without
        // dropping privileges first.
        runDroppingPrivileges([&] {
            ErrorRef error;
            EXPECT_FALSE(create(&error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), kCodeSigningErrorDomain);
            EXPECT_EQ(error->code(), kCodeSigningErrorIO);
            EXPECT_EQ(
                error->localizedDescription()->rfind(
                    "cannot decide whether to migrate data into new container " + containerPath + ": ", 0),
                0u)
                << *error->localizedDescription();
        });
        // The folder needs its execute bit back to be entered, hence 0700 for it and 0644 for the
        // file. The next round and the final creation depend on both being readable again.
        ASSERT_EQ(::chmod(unreadable.c_str(), unreadable == trustFolder ? 0700 : 0644), 0);
        // Since no container was left behind, the later creation is still a first one and decides
        // about trust anew. Had a container been written, the data would have stayed behind for
        // good.
        EXPECT_FALSE(exists(containerPath)) << "nothing is written before trust is decided";
        EXPECT_TRUE(exists(prefs));
    }
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_FALSE(c->migrationSkippedReason());
    EXPECT_FALSE(exists(prefs));
}

TEST_F(MigrationTrust, ASkippedMigrationIsRecordedAndRunsOnceWhenTrustedLater) {
    remakeUntrusted(signedBy(impostor));
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_EQ(c->migrationState(), std::optional<std::string>(kORLContainerMigrationStateSkipped));
    // Opens the container without the Create option, so the state and the reason checked next come
    // from what creation stored and not from the object that made it.
    auto opened = ORLMutableContainer::containerForCodeIdentity(identity, home, &error);
    ASSERT_TRUE(opened) << error->summary();
    EXPECT_EQ(opened->migrationState(), std::optional<std::string>("skipped"));
    const PlistValue *why = opened->metadata().find(kORLContainerMigrationSkippedReasonKey);
    ASSERT_TRUE(why && why->asString());
    EXPECT_EQ(*why->asString(), "signer " + impostor->fingerprint() + " is not a trusted signer");

    // Trust is checked again at this point. Nothing has changed for the impostor's key, so the
    // request fails and the files stay.
    EXPECT_FALSE(opened->runSkippedMigration(false, nullptr, &error));
    EXPECT_EQ(error->code(), ORLContainerErrorActionFailed);
    EXPECT_TRUE(exists(prefs));
    // The trusted owner's own bundle is not what the container (made by the impostor) allows.
    auto ownerIdentity = StaticCodeIdentity::createWithURL(
        URL::fileURLWithPath(makeSignedBundle(tmp.sub("Owner.app"), signedBy(owner))));
    auto forOwner = ORLMutableContainer::containerForCodeIdentity(ownerIdentity, home, &error);
    ASSERT_TRUE(forOwner) << error->summary();
    EXPECT_FALSE(forOwner->runSkippedMigration(false, nullptr, &error));
    EXPECT_EQ(error->domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), EPERM);
    EXPECT_TRUE(exists(prefs));

    ASSERT_TRUE(SignerTrustStore::addSigner(impostor->publicKey(), {"com.example.App"}, TrustScope::User));
    // The object was opened before the key was trusted, so success here shows that trust is looked
    // up when the migration runs and not when the container is opened.
    ASSERT_TRUE(opened->runSkippedMigration(false, nullptr, &error)) << error->summary();
    EXPECT_FALSE(exists(prefs));
    EXPECT_TRUE(exists(containerPath + "/Data/Library/Preferences/com.example.App.plist"));
    auto reopened = ORLMutableContainer::containerForCodeIdentity(identity, home, &error);
    ASSERT_TRUE(reopened);
    // A migration that has run clears the recorded state. With no skipped migration left, a second
    // request fails, which keeps it to a single run.
    EXPECT_FALSE(reopened->migrationState());
    EXPECT_FALSE(reopened->runSkippedMigration(false, nullptr, &error));
}

TEST_F(MigrationTrust, ABundleReplacedAfterItsIdentityWasReadIsNotMigrated) {
    // The caller read the trusted bundle; an impostor claiming its identifier takes its place.
    fs::remove_all(bundlePath);
    // The identity is left as it was on purpose, unlike in remakeUntrusted(). It still describes
    // the owner's trusted code while the impostor's bundle lies on disk, and the reason reports
    // that mismatch rather than an untrusted signer.
    makeSignedBundle(bundlePath, signedBy(impostor));
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    ASSERT_TRUE(c->migrationSkippedReason());
    EXPECT_EQ(*c->migrationSkippedReason(),
              "the bundle at " + bundlePath + " changed since its code identity was read");
    EXPECT_TRUE(exists(prefs));
}
