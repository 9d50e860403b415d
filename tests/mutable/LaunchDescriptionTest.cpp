// The launch description: what an application is started with in its container, and the
// applications it refuses before anything is started.
#include <orl/BundleSigner.h>
#include <orl/HomeDirectoryOverride.h>
#include <orl/LaunchDescription.h>
#include <orl/ORLContainerErrors.h>
#include <orl/SigningKey.h>

#include "support/CreationFixture.h"
#include "support/FolderSwapper.h"
#include "support/TreeSnapshot.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orl;
using namespace orl::test;

namespace {

// lstat does not follow a final link, so a link that leads to a folder counts as no folder here. A
// path that cannot be read also gives false.
bool isDirectory(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat as well, so a dangling link counts as present: a refusal test notices anything left
// under the name, not just a file that can be opened.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Gives each test a signed bundle, a home and a fresh signing key, and runs launches through
// describe(). Tests change the bundle on disk or replace `key`, then call describe() again; it
// reads bundlePath and home at the time of the call.
class LaunchDescriptionTest : public CreationFixture {
  protected:
    // The order matters: settings() copies `key` into the spec, so the key must exist before
    // setUpWith gets that spec, and `data` is built from containerPath only after the set-up has
    // run.
    void SetUp() override {
        key = SigningKey::generate();
        ASSERT_TRUE(key);
        setUpWith(1, settings());
        ASSERT_TRUE(setHomeDirectoryOverride(home)); // where group containers are
        data = containerPath + "/Data";
    }
    // The override is set through a free function and would outlive this fixture object, so it is
    // cleared before the base class tears down the rest.
    void TearDown() override {
        setHomeDirectoryOverride(std::nullopt);
        CreationFixture::TearDown();
    }

    // Reads `key` when called, not when the fixture was set up. A test that assigns a new key
    // therefore gets a spec for the new signer from its next call.
    BundleSpec settings(PlistDictionary entitlements = {}) const {
        BundleSpec s;
        s.key = key;
        s.entitlements = std::move(entitlements);
        return s;
    }

    // Without `h` the fixture's home is used; a given `h` is passed on as it is, so unusable homes
    // reach the library. The result is null when the launch is refused, and `error` may be null
    // when the caller does not need the reason.
    std::shared_ptr<const LaunchDescription> describe(ErrorRef *error, const LaunchOptions &options = {},
                                                      const std::optional<std::string> &h = std::nullopt) {
        return LaunchDescription::forApplicationAtURL(URL::fileURLWithPath(bundlePath), h ? h : home, options,
                                                      error);
    }

    // Remakes the bundle, changes it with `change`, and signs it again as `s` says.
    void remakeChanged(const BundleSpec &s, const std::function<void(const std::string &)> &change) {
        // Starting from an empty place keeps one case's change out of the next. Signing again
        // after the change makes the signature cover it, so a refusal comes from the change itself
        // and not from a signature that no longer matches.
        fs::remove_all(bundlePath);
        makeSignedBundle(bundlePath, s);
        change(bundlePath);
        signBundle(bundlePath, s);
        // The identity held so far was read from the bundle just removed, so it is read again from
        // the new one.
        identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath));
    }

    SigningKeyRef key;
    std::string data;
};

TEST_F(LaunchDescriptionTest, DataIsTheHomeAndNothingOfTheCallerLeaksIn) {
    // Set in the caller's environment but left out of passEnvironment, so it stands for everything
    // the application must not inherit. The exact comparison below would fail on this one extra
    // entry.
    environment.set("ORL_TEST_SECRET", "leak");
    environment.set("LANG", "C.UTF-8");
    environment.set("HOME", "/somewhere/else");
    environment.set("ORL_TEST_UNSET", std::nullopt);
    LaunchOptions options;
    options.passEnvironment = {"LANG", "HOME", "ORL_TEST_UNSET"};
    ErrorRef error;
    auto d = describe(&error, options);
    ASSERT_TRUE(d) << error->summary();

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"HOME", data},
        {"XDG_CONFIG_HOME", data + "/.config"},
        {"XDG_DATA_HOME", data + "/.local/share"},
        {"XDG_CACHE_HOME", data + "/.cache"},
        {"XDG_STATE_HOME", data + "/.local/state"},
        {"TMPDIR", data + "/.cache/tmp"},
        {"PATH", kLaunchSearchPath},
        {"LANG", "C.UTF-8"}, // asked for; HOME stays the container's; an unset name adds nothing
    };
    // Compares whole vectors, so an extra variable, a missing one or a different order all fail.
    EXPECT_EQ(d->environment(), expected);
    // TMPDIR has to exist by the time the description is returned, not merely be named in the
    // environment.
    EXPECT_TRUE(isDirectory(data + "/.cache/tmp"));
    EXPECT_TRUE(d->createdContainer());
    EXPECT_EQ(d->containerPath(), containerPath);
    EXPECT_EQ(d->workingDirectory(), data);
    EXPECT_EQ(d->executablePath(), bundlePath + "/Contents/bin/App");
    EXPECT_FALSE(d->sharesNetwork());

    // The view: the system read-only first, then what the sandbox owns, the hidden home, Data,
    // and the bundle read-only last (so nothing later covers it).
    using K = LaunchMount::Kind;
    const auto &mounts = d->mounts();
    // The Proc mount is the dividing line: the mounts before it are the system's, and from it
    // onwards the list is compared exactly.
    const auto proc = std::find_if(mounts.begin(), mounts.end(), [](auto &m) { return m.kind == K::Proc; });
    ASSERT_NE(proc, mounts.end());
    // The search stops at `proc` and returns it when nothing matches, so being unequal to `proc`
    // means that /usr was found in the system part.
    EXPECT_NE(std::find(mounts.begin(), proc, LaunchMount{K::ReadOnlyBind, "/usr", "/usr", {}}), proc);
    // The system part depends on the machine, so its entries are checked by rule instead of by
    // list: each is a read-only bind or a link, and none has a destination that mentions the home.
    for (auto m = mounts.begin(); m != proc; ++m) {
        EXPECT_TRUE(m->kind == K::ReadOnlyBind || m->kind == K::Symlink) << m->destination;
        EXPECT_EQ(m->destination.find(home), std::string::npos) << m->destination;
    }
    // Order is part of the contract, since a later mount covers an earlier one at the same place.
    // The empty home must precede Data, or it would hide it. Read as folder permissions, 0111 lets
    // paths through the home be followed without letting it be listed.
    const std::vector<LaunchMount> tail(proc, mounts.end());
    const std::vector<LaunchMount> expectedTail = {
        {K::Proc, "", "/proc", {}},  {K::Dev, "", "/dev", {}},  {K::Tmpfs, "", "/tmp", {}},
        {K::Tmpfs, "", home, 0111u}, {K::Bind, data, data, {}}, {K::ReadOnlyBind, bundlePath, bundlePath, {}},
    };
    EXPECT_EQ(tail, expectedTail);

    // The second launch opens the same container and describes the same view.
    auto again = describe(&error, options);
    ASSERT_TRUE(again) << error->summary();
    EXPECT_FALSE(again->createdContainer());
    EXPECT_EQ(again->mounts(), mounts);
}

TEST_F(LaunchDescriptionTest, GroupContainersAndNetworkComeFromEntitlements) {
    // The signer is trusted for com.example.*, so it may have the groups it names there.
    ASSERT_TRUE(SignerTrustStore::addSigner(key->publicKey(), {"com.example.*"}, TrustScope::User));
    remakeChanged(
        settings({{kApplicationGroupsEntitlement,
                   PlistArray{"com.example.shared", "com.example.shared", "com.example.team.notes"}},
                  {kNetworkEntitlement, true}}),
        [](const std::string &) {});
    ErrorRef error;
    auto d = describe(&error);
    ASSERT_TRUE(d) << error->summary();
    EXPECT_TRUE(d->sharesNetwork());
    // The groups' folder is found through the home override from SetUp, which is why these paths
    // start with the fixture's home.
    const std::string groups = home + "/Library/Group Containers/";
    ASSERT_EQ(d->groupContainers().size(), 2u); // a group named twice is shown once
    // The order of the entitlement is kept after the repeat is dropped: shared, shared, team.notes
    // becomes shared at 0 and team.notes at 1.
    EXPECT_EQ(d->groupContainers()[0].path, groups + "com.example.shared");
    EXPECT_EQ(d->groupContainers()[1].path, groups + "com.example.team.notes");
    for (const auto &group : d->groupContainers())
        EXPECT_TRUE(isDirectory(group.path + "/Library/Caches")) << group.path; // laid out
    // Shown read-write after the home is hidden, before the bundle.
    using K = LaunchMount::Kind;
    const std::vector<LaunchMount> expectedTail = {
        {K::Tmpfs, "", home, 0111u},
        {K::Bind, data, data, {}},
        {K::Bind, groups + "com.example.shared", groups + "com.example.shared", {}},
        {K::Bind, groups + "com.example.team.notes", groups + "com.example.team.notes", {}},
        {K::ReadOnlyBind, bundlePath, bundlePath, {}},
    };
    // Stepping back five from the end is only valid when there are at least five mounts. The 5 has
    // to change together with the length of expectedTail.
    ASSERT_GE(d->mounts().size(), expectedTail.size());
    EXPECT_EQ(std::vector<LaunchMount>(d->mounts().end() - 5, d->mounts().end()), expectedTail);
}

TEST_F(LaunchDescriptionTest, RefusesGroupsItCannotGrant) {
    // With this trust in place com.example.ok is acceptable, so the first case shows that a single
    // group outside com.example.* refuses the whole launch, and that the message names that group.
    ASSERT_TRUE(SignerTrustStore::addSigner(key->publicKey(), {"com.example.*"}, TrustScope::User));
    struct Case {
        const char *name;
        // A plain PlistValue instead of an array, so that a case can hold an entitlement of the
        // wrong type, such as the number 3.
        PlistValue groups;
        bool adHoc;
        std::string domain;
        int64_t code;
        std::string message;
    };
    const Case cases[] = {
        {"another signer's group", PlistArray{"com.example.ok", "com.victim.shared"}, false,
         kPOSIXErrorDomain, EPERM,
         "application group com.victim.shared is not granted to com.example.App: the signer trust store does "
         "not trust its signer for com.victim.shared"},
        {"ad hoc", PlistArray{"com.example.shared"}, true, kPOSIXErrorDomain, EPERM,
         "application group com.example.shared is not granted to com.example.App"},
        {"not a list", PlistValue(int64_t(3)), false, kPOSIXErrorDomain, kPOSIXInvalidInputCode,
         "entitlement com.tevik.security.application-groups of com.example.App is not an array of strings"},
        {"a member that is no string", PlistArray{"com.example.a", true}, false, kPOSIXErrorDomain,
         kPOSIXInvalidInputCode, "is not an array of strings"},
        {"path traversal", PlistArray{"com.example.a/../../x"}, false, kORLContainerErrorDomain,
         ORLContainerErrorInvalidGroupIdentifier, "would lead to path-traversal"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BundleSpec s = settings({{kApplicationGroupsEntitlement, c.groups}});
        // A spec without a key gives the ad hoc signature, which has no signer that the trust
        // store could match.
        if (c.adHoc) s.key = nullptr;
        remakeChanged(s, [](const std::string &) {});
        fs::remove_all(containerPath); // an ad-hoc bundle would not be allowed by the first's ACL
        ErrorRef error;
        EXPECT_FALSE(describe(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_NE(error->localizedDescription().value_or("").find(c.message), std::string::npos)
            << error->summary();
        // The refusal must come before any folder is made for a group that was not granted. It is
        // checked after every case, though only the first names this group.
        EXPECT_FALSE(exists(home + "/Library/Group Containers/com.victim.shared"));
    }
}

TEST_F(LaunchDescriptionTest, RefusesApplicationsThatMayNotStart) {
    // `change` is covered by the signature and `afterSigning` is not. A case that tests the
    // signature itself uses the second; a case that needs a validly signed but unusable bundle
    // uses the first.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> change; // applied before signing again
        bool sandboxed;
        std::function<void(const std::string &)> afterSigning;
        std::string domain;
        int64_t code;
        std::string message;
    };
    const auto none = [](const std::string &) {};
    const std::string exe = "/Contents/bin/App";
    const Case cases[] = {
        {"not sandboxed", none, false, none, kORLContainerErrorDomain, ORLContainerErrorNotSandboxed,
         "application is not Velmed"},
        {"tampered after signing", none, true,
         [](const std::string &b) { std::ofstream(b + "/" + kFixtureResource) << "changed"; },
         kCodeSigningErrorDomain, kCodeSigningErrorContentsModified, ""},
        {"executable missing", [&](const std::string &b) { fs::remove(b + exe); }, true, none,
         kCodeSigningErrorDomain, kCodeSigningErrorBundleMalformed,
         "executable \"Contents/bin/App\" of bundle " + bundlePath + " is missing"},
        {"executable a folder",
         [&](const std::string &b) {
             fs::remove(b + exe);
             fs::create_directory(b + exe);
         },
         true, none, kCodeSigningErrorDomain, kCodeSigningErrorBundleMalformed, "is not a regular file"},
        {"executable a link out of the bundle",
         [&](const std::string &b) {
             fs::remove(b + exe);
             fs::create_symlink("/bin/sh", b + exe);
         },
         true, none, kCodeSigningErrorDomain, kCodeSigningErrorBundleMalformed, "lies outside the bundle"},
        {"executable a link up and out",
         [&](const std::string &b) {
             // The link lies in Contents/bin, so its three steps up pass Contents and the bundle
             // itself and end in the folder that holds the bundle.
             fs::remove(b + exe);
             fs::create_symlink("../../../outside", b + exe);
         },
         true, none, kCodeSigningErrorDomain, kCodeSigningErrorBundleMalformed, "lies outside the bundle"},
        {"executable not executable", [&](const std::string &b) { chmod((b + exe).c_str(), 0644); }, true,
         none, kCodeSigningErrorDomain, kCodeSigningErrorBundleMalformed, "is not executable"},
    };
    // Made once, since remakeChanged removes only the bundle. With a real file that has execute
    // permission as the link's target, being missing or not executable cannot be the reason for
    // the refusal.
    tmp.write("outside", "#!/bin/sh\n");
    chmod(tmp.sub("outside").c_str(), 0755);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BundleSpec s = settings();
        s.sandboxed = c.sandboxed;
        remakeChanged(s, c.change);
        c.afterSigning(bundlePath);
        ErrorRef error;
        EXPECT_FALSE(describe(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_NE(error->localizedDescription().value_or("").find(c.message), std::string::npos)
            << error->summary();
        // Holds for each case only because no earlier case made the container either; one wrongly
        // accepted launch would make the following cases fail here too.
        EXPECT_FALSE(exists(containerPath)) << "refused, yet the container was made";
    }
    ErrorRef error;
    // Kept out of the table because remakeChanged makes and signs a bundle for every case, while
    // this needs none at all.
    fs::remove_all(bundlePath);
    EXPECT_FALSE(describe(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kCodeSigningErrorBundleNotFound);
}

TEST_F(LaunchDescriptionTest, RefusesCodeTheContainersACLDoesNotAllow) {
    ErrorRef error;
    // The first launch makes the container for the first key's signature, and the metadata is kept
    // to compare after the refusal.
    ASSERT_TRUE(describe(&error)) << error->summary();
    const std::string metadata = readFile(containerPath + "/Container.plist");
    // Another key claims the identifier; even trusted for it, the container is not its own.
    key = SigningKey::generate();
    remakeChanged(settings(), [](const std::string &) {});
    trustBundle();
    EXPECT_FALSE(describe(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), EPERM);
    EXPECT_EQ(error->localizedDescription().value_or(""),
              "application \"" + bundlePath + "\" is not allowed to use the container \"" + containerPath +
                  "\": its signer or code does not satisfy the container's requirements");
    // A refused launch must not rewrite the container's record, or the second signer could take it
    // over by merely trying.
    EXPECT_EQ(readFile(containerPath + "/Container.plist"), metadata);
}

// What the application can write is no place for the bundle it is started from.
TEST_F(LaunchDescriptionTest, RefusesABundleInsideWhatTheApplicationCanChange) {
    ErrorRef error;
    // This launch has to come first: it makes Data, the folder that the bundle is then moved into.
    ASSERT_TRUE(describe(&error)) << error->summary();
    const std::string inside = data + "/App.app";
    // A rename leaves the bundle's contents and signature as they were, so only its new place can
    // cause the refusal.
    fs::rename(bundlePath, inside);
    bundlePath = inside;
    EXPECT_FALSE(describe(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EPERM);
    EXPECT_EQ(error->localizedDescription().value_or(""),
              "application bundle " + inside + " lies in " + data + ", which the application can change");
}

TEST_F(LaunchDescriptionTest, RefusesHomesAndNamesItCannotUse) {
    struct Case {
        std::string home;
        std::vector<std::string> pass;
        std::string message;
    };
    // Hiding a home means mounting an empty folder over it, and over / that would also cover /usr.
    // A name with an equals sign cannot work because the first one ends the name: A=B would be
    // read as A with a value starting with B.
    const Case cases[] = {
        {"relative/home", {}, "home directory \"relative/home\" is not an absolute path"},
        {tmp.sub("missing"), {}, "no home directory at " + tmp.sub("missing")},
        {"/", {}, "home directory / holds the system folder /usr: it cannot be hidden"},
        {home, {"A=B"}, "invalid environment variable name \"A=B\""},
        {home, {""}, "invalid environment variable name \"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.home);
        LaunchOptions options;
        options.passEnvironment = c.pass;
        ErrorRef error;
        EXPECT_FALSE(describe(&error, options, c.home));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kPOSIXInvalidInputCode);
        EXPECT_EQ(error->localizedDescription().value_or(""), c.message);
    }
    // One check after the loop is enough, as a container made by any of the cases would still be
    // there.
    EXPECT_FALSE(exists(containerPath));
}

// TMPDIR's folder is made inside Data, which the application controls: a link planted there, or
// swapped in while the folder is made, never leads the library to make it elsewhere.
TEST_F(LaunchDescriptionTest, TemporaryFolderStaysInsideTheContainer) {
    const std::string outside = tmp.mkdir("outside");
    ErrorRef error;
    ASSERT_TRUE(describe(&error)) << error->summary();
    // The first launch made .cache/tmp. With .cache now a link, making tmp by plain path would put
    // it in `outside`, which is why that folder must still be empty after the refusal.
    fs::remove_all(data + "/.cache");
    fs::create_directory_symlink(outside, data + "/.cache");
    EXPECT_FALSE(describe(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EXDEV) << error->summary();
    EXPECT_TRUE(fs::is_empty(outside));

    fs::remove(data + "/.cache");
    fs::create_directory(data + "/.cache");
    // These descriptors stay with the folders themselves, whatever their names do later. `cache`
    // keeps meaning the real .cache even while a link stands under that name.
    const int dataFolder = open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int cache = open((data + "/.cache").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string links = tmp.mkdir("links");
    fs::create_directory_symlink(outside, links + "/cache");
    const int linkFolder = open(links.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dataFolder, 0);
    ASSERT_GE(cache, 0);
    ASSERT_GE(linkFolder, 0);
    int made = 0;
    {
        // Takes two names, each relative to an open folder: .cache in Data and the link in
        // `links`. While they trade places, .cache is at one moment the real folder and at another
        // the link to `outside`.
        FolderSwapper swapper(dataFolder, ".cache", linkFolder, "cache");
        for (int round = 0; round < 200; ++round) {
            // Removing tmp makes each round create it again; otherwise only the first success
            // would exercise the race. The result is ignored because a refused round may have left
            // nothing to remove.
            unlinkat(cache, "tmp", AT_REMOVEDIR); // the real .cache, wherever its name is now
            // A round may end either way, depending on what .cache was at that moment, so success
            // is only counted. What must hold in every round is that `outside` stays empty.
            if (describe(nullptr)) ++made;
        }
        swapper.stop();
        EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "made outside the container";
    // Together with the count of swaps, this keeps the test from passing without having tested
    // anything: `outside` would also be empty if nothing had been swapped or every launch had been
    // refused.
    EXPECT_GT(made, 0);
    close(dataFolder);
    close(cache);
    close(linkFolder);
}

} // namespace
