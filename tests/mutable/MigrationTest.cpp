// Migrating an application's data into its new container, and the preference-domain test.
#include <orl/Bookmark.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ORLMutableContainer.h>

#include "codesign/VelmFramework.h"
#include "support/CreationFixture.h"
#include "support/FakeCodeIdentity.h"
#include "support/TestSwitches.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace orl;
using namespace orl::test;

namespace {

// Creates containers for a signed bundle from a home that holds preferences, an autosave record
// with its document, and a cache folder, and checks which of them end up under the container's
// Data folder. Migration::SetUp lays out the home; a test then writes a manifest, changes the
// bundle or its entitlements, and creates the container. The manifest must be in place before
// creation, because that is when the migration runs. Tests that only need the plan or the answer
// about a preference domain open the container with the Fake option instead. Failures are checked
// from both sides: the error that comes back and the files that must still be where they were.
constexpr const char *kReadOnly = "com.tevik.security.temporary-exception.shared-preference.read-only";
constexpr const char *kReadWrite = "com.tevik.security.temporary-exception.shared-preference.read-write";

// Uses lstat(), so a symbolic link counts as existing even when its target does not.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Turns progress calls into text that tests can compare. Positions arrive counted from 0 and are
// written from 1, so i = 0 and n = 5 gives "start 1/5 " and the description, later "end 1/5 ok".
// End events leave the description out, and an error's summary follows when there is one.
struct Recorder : ScriptProgressObserver {
    std::vector<std::string> events;
    void actionWillStart(size_t i, size_t n, const std::string &d) override {
        events.push_back("start " + std::to_string(i + 1) + "/" + std::to_string(n) + " " + d);
    }
    void actionDidFinish(size_t i, size_t n, const std::string &, bool ok, const ErrorRef &error) override {
        events.push_back("end " + std::to_string(i + 1) + "/" + std::to_string(n) + (ok ? " ok" : " failed") +
                         (error ? " " + error->summary() : ""));
    }
};

class Migration : public CreationFixture {
  protected:
    void SetUp() override {
        setUpWith(1, BundleSpec{});
        prefs = tmp.write("home/Library/Preferences/com.example.App.plist", "prefs");
        byHost = tmp.write("home/Library/Preferences/ByHost/com.example.App.0123.plist", "host");
        document = tmp.write("home/Documents/Draft.txt", "draft");
        tmp.mkdir("home/Library/Autosave Information");
        autosave = home + "/Library/Autosave Information/com.example.App.plist";
        // The record is an array with one dictionary whose bookmark points at Draft.txt. No
        // manifest in these tests names that document, so when it moves, the migration has found
        // it through the bookmark. It is written before the bookmark is made from its path.
        writePlistFile(
            autosave,
            PlistValue(PlistArray{PlistValue(PlistDictionary{
                {"autosavedContentsBookmark", PlistValue(*Bookmark::bookmarkDataForPath(document))}})}),
            PlistFormat::Binary);
        // Unlike the files above, this one moves only when a test's manifest names its folder.
        cache = tmp.write("home/Library/Caches/com.example.App/blob", "cache");
    }
    std::string data(const std::string &relative) const { return containerPath + "/Data/" + relative; }
    std::string prefs, byHost, document, autosave, cache;
};

} // namespace

TEST_F(Migration, CreationMovesPreferencesAutosavedDocumentsAndTheManifestsItems) {
    // The path is relative: it is looked up in the home as the source and under Data as the
    // destination.
    writeManifest(PlistValue(
        PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("Library/Caches/com.example.App")})}}));
    Recorder recorder;
    ErrorRef error;
    auto c = ORLMutableContainer::containerForCodeIdentity(identity, home, ORLMutableContainerOptionCreate,
                                                           recorder, &error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_TRUE(c->isNewlyCreatedContainer());
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {prefs, data("Library/Preferences/com.example.App.plist")},
             {byHost, data("Library/Preferences/ByHost/com.example.App.0123.plist")},
             {autosave, data("Library/Autosave Information/com.example.App.plist")},
             {document, data("Documents/Draft.txt")},
             {cache, data("Library/Caches/com.example.App/blob")}}) {
        EXPECT_FALSE(exists(from)) << from;
        EXPECT_TRUE(exists(to)) << to;
    }
    // One upgrade action, then five migration actions, each heard before and after.
    ASSERT_EQ(recorder.events.size(), 12u);
    // Events 0 and 1 are the upgrade action's start and end. The five migration actions fill
    // events 2 to 11, two for each. The description shows the same text twice because source and
    // destination have the same path relative to their own roots.
    EXPECT_EQ(recorder.events[2], "start 1/5 move \"Library/Preferences/com.example.App.plist\" to "
                                  "\"Library/Preferences/com.example.App.plist\"");
    EXPECT_EQ(recorder.events[11], "end 5/5 ok");
}

// The creation makes its migration's actions one at a time as they run; what it runs, and in
// which order, is the plan that migrationScript shows beforehand: names sorted within each folder,
// Preferences before ByHost, then the autosaved documents.
TEST_F(Migration, TheCreationRunsThePlanInItsOrder) {
    // The names probe the matching and the sorting. "COM.EXAMPLE.APP.b.plist" belongs to the app
    // although its case differs, and sorts first because capitals come before small letters in
    // byte order. "com.example.Apps.plist" only shares the beginning: the identifier is not
    // followed by a dot, so it must stay.
    for (const char *name : {"com.example.App.c.plist", "com.example.App.a.plist", "COM.EXAMPLE.APP.b.plist",
                             "com.example.Apps.plist"})
        tmp.write(std::string("home/Library/Preferences/") + name, "p");
    tmp.write("home/Library/Preferences/ByHost/com.example.App.0000.plist", "host");
    ErrorRef error;
    // The plan has to be read before the real creation, which moves the very files that the plan
    // is made from.
    auto fake =
        ORLMutableContainer::containerForCodeIdentity(identity, home, ORLMutableContainerOptionFake, &error);
    ASSERT_TRUE(fake) << error->summary();
    auto plan = fake->migrationScript(&error);
    ASSERT_TRUE(plan) << error->summary();
    std::vector<std::string> planned;
    for (const auto &action : plan->actions())
        planned.push_back(action->description());
    Recorder recorder;
    auto c = ORLMutableContainer::containerForCodeIdentity(identity, home, ORLMutableContainerOptionCreate,
                                                           recorder, &error);
    ASSERT_TRUE(c) << error->summary();
    std::vector<std::string> ran;
    // With 8 planned actions the suffix is "/8 ". It picks the migration's start events out of the
    // recording, since the upgrade's single action reads "1/1 ". From "start 1/8 move ..." the
    // text after the suffix remains, which is the description as the plan gives it.
    const std::string suffix = "/" + std::to_string(planned.size()) + " ";
    for (const auto &event : recorder.events) {
        const size_t at = event.find(suffix);
        if (event.rfind("start ", 0) == 0 && at != std::string::npos)
            ran.push_back(event.substr(at + suffix.size()));
    }
    EXPECT_EQ(ran, planned);
    auto move = [](const std::string &p) { return "move \"" + p + "\" to \"" + p + "\""; };
    // Four preference files, two ByHost files, the autosave record and the document it points to.
    // The document is not spelled out below; the comparison of both lists covers it.
    ASSERT_EQ(planned.size(), 8u);
    EXPECT_EQ(planned[0], move("Library/Preferences/COM.EXAMPLE.APP.b.plist"));
    EXPECT_EQ(planned[1], move("Library/Preferences/com.example.App.a.plist"));
    EXPECT_EQ(planned[2], move("Library/Preferences/com.example.App.c.plist"));
    EXPECT_EQ(planned[3], move("Library/Preferences/com.example.App.plist"));
    EXPECT_EQ(planned[4], move("Library/Preferences/ByHost/com.example.App.0000.plist"));
    EXPECT_EQ(planned[5], move("Library/Preferences/ByHost/com.example.App.0123.plist"));
    EXPECT_EQ(planned[6], move("Library/Autosave Information/com.example.App.plist"));
    EXPECT_TRUE(exists(data("Library/Preferences/com.example.App.c.plist")));
    EXPECT_TRUE(exists(home + "/Library/Preferences/com.example.Apps.plist"))
        << "not a preference file of the app";
}

TEST_F(Migration, AnApplicationSharingItsPreferencesKeepsThemButMigratesTheRest) {
    // Each key alone must be enough. The app's identifier comes second in the array, so looking at
    // the first entry only would not pass.
    for (const char *key : {kReadOnly, kReadWrite}) {
        SCOPED_TRACE(key);
        BundleSpec spec;
        spec.entitlements.set(
            key, PlistValue(PlistArray{PlistValue("com.example.Other"), PlistValue("com.example.App")}));
        signBundle(bundlePath, spec);
        // The entitlements are part of the signature, so the identity has to be read again and the
        // bundle trusted again after each signing.
        identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath));
        trustBundle();
        ErrorRef error;
        auto fake = create(&error, ORLMutableContainerOptionFake);
        // Starts as true so that the false below can only come from the call.
        bool needed = true;
        ASSERT_TRUE(fake->preferenceDomain("com.example.App", needed, &error));
        EXPECT_FALSE(needed);
        ASSERT_TRUE(fake->preferenceDomain("com.example.Third", needed, &error));
        EXPECT_TRUE(needed);
    }
    ErrorRef error;
    // The bundle still carries the read-write key from the loop's last round. Its preferences stay
    // in the home, while the autosaved document moves as usual.
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_TRUE(exists(prefs));
    EXPECT_FALSE(exists(data("Library/Preferences/com.example.App.plist")));
    EXPECT_TRUE(exists(data("Documents/Draft.txt")));
}

TEST_F(Migration, WithoutTheEntitlementsClassThePreferenceTestFails) {
    ErrorRef error;
    auto fake = create(&error, ORLMutableContainerOptionFake);
    ASSERT_TRUE(fake);
    // The switch is turned back right after the one call that needs it, before an ASSERT could
    // leave the test early and pass the changed state on to later tests.
    orl::test::TestSwitches::setVelmComponentAbsent(true);
    bool needed = false;
    EXPECT_FALSE(fake->preferenceDomain("com.example.App", needed, &error));
    orl::test::TestSwitches::setVelmComponentAbsent(false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ORLContainerErrorActionFailed);
    EXPECT_EQ(error->localizedDescription(), "cannot locate VelmEntitlements class in Velm framework");
    EXPECT_FALSE(needed);
}

// The fake identity carries no entitlements to look in. The code signing error comes through with
// its own domain and code instead of being turned into a container error, and no answer is given.
TEST_F(Migration, AnOwnerWithoutEntitlementsCannotBeAsked) {
    auto fake = ORLMutableContainer::containerForCodeIdentity(FakeCodeIdentity::make("com.example.App", true),
                                                              home, ORLMutableContainerOptionFake);
    ASSERT_TRUE(fake);
    ErrorRef error;
    bool needed = false;
    EXPECT_FALSE(fake->preferenceDomain("com.example.App", needed, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kCodeSigningErrorDomain);
    EXPECT_EQ(error->code(), kCodeSigningErrorNoEntitlements);
}

TEST_F(Migration, AFailingActionFailsCreationUnlessFailuresAreIgnored) {
    // The variable is unknown, so the first manifest item fails when its path is expanded.
    // Preferences come before manifest items and have moved by then; the cache is the second item
    // and is not reached.
    writeManifest(PlistValue(
        PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("${NoSuchVariable}/x"),
                                                       PlistValue("Library/Caches/com.example.App")})}}));
    ErrorRef error;
    EXPECT_FALSE(create(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ORLContainerErrorInvalidPathSpecification);
    // The upgraded container stays, with its metadata; the actions before the failure ran.
    EXPECT_TRUE(exists(containerPath + "/Container.plist"));
    EXPECT_TRUE(exists(data("Library/Preferences/com.example.App.plist")));
    EXPECT_TRUE(exists(cache));

    // The next attempt opens what is there; with the flag a fresh creation goes past the failure.
    ASSERT_EQ(::unlink((containerPath + "/Container.plist").c_str()), 0);
    auto c =
        create(&error, ORLMutableContainerOptionCreate | ORLMutableContainerOptionIgnoreMigrationFailures);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_TRUE(c->isNewlyCreatedContainer());
    EXPECT_TRUE(exists(data("Library/Caches/com.example.App/blob")));
}

TEST_F(Migration, AManifestTheSignatureDoesNotCoverIsRefusedBeforeAnythingMoves) {
    writeManifest(PlistValue(
        PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("Library/Caches/com.example.App")})}}));
    // Changed after signing: the bundle no longer validates.
    writePlistFile(bundlePath + "/Contents/Resources/container-migration.plist",
                   PlistValue(PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("Documents")})}}));
    // Creation does not migrate for a bundle that does not validate, whoever signed it.
    ErrorRef error;
    // An invalid bundle does not make creation fail: the container is made, the reason is kept,
    // and the home's files stay.
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    ASSERT_TRUE(c->migrationSkippedReason());
    EXPECT_EQ(c->migrationSkippedReason()->rfind("the bundle does not validate: ", 0), 0u)
        << *c->migrationSkippedReason();
    EXPECT_TRUE(exists(prefs));
    // Asked to migrate anyway, the migration refuses the manifest.
    EXPECT_FALSE(c->migrateAndIgnoreActionFailures(false, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ORLContainerErrorInvalidMigrationManifest);
    EXPECT_NE(error->localizedDescription()->find("does not validate against its signature"),
              std::string::npos)
        << *error->localizedDescription();
    EXPECT_TRUE(exists(prefs)) << "nothing runs when the script cannot be built";
    EXPECT_TRUE(exists(cache));
}

TEST_F(Migration, AManifestReachedThroughALinkIsRefused) {
    const std::string elsewhere = tmp.sub("elsewhere.plist");
    writePlistFile(elsewhere,
                   PlistValue(PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("Documents")})}}));
    ASSERT_EQ(
        ::symlink(elsewhere.c_str(), (bundlePath + "/Contents/Resources/container-migration.plist").c_str()),
        0);
    // Signing happens after the link is in place, and the identity is then read and trusted anew.
    // The signature therefore covers the bundle as it stands, and the refusal is due to the link.
    // Because the signer is trusted, the migration is really attempted, and creation fails instead
    // of skipping it.
    signBundle(bundlePath, BundleSpec{});
    identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath));
    trustBundle();
    ErrorRef error;
    EXPECT_FALSE(create(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ORLContainerErrorInvalidMigrationManifest);
    EXPECT_EQ(error->localizedDescription()->rfind("cannot trust migration manifest: ", 0), 0u)
        << *error->localizedDescription();
    EXPECT_TRUE(exists(document));
    EXPECT_TRUE(exists(prefs)) << "nothing runs when the script cannot be built";
}

TEST_F(Migration, NoBundleAtTheOwnersLocationMeansNothingToMigrate) {
    ErrorRef error;
    auto c = create(&error, ORLMutableContainerOptionFake);
    ASSERT_TRUE(c);
    // The container is opened first and the bundle removed afterwards, so its owner's location
    // leads nowhere. The plan is then empty and the migration succeeds, even though preference
    // files of the app are still in the home.
    HostFileManager().removeItem(bundlePath);
    auto script = c->migrationScript(&error);
    ASSERT_TRUE(script) << error->summary();
    EXPECT_TRUE(script->actions().empty());
    EXPECT_TRUE(c->migrateAndIgnoreActionFailures(false, &error));
    EXPECT_TRUE(exists(prefs));
}

TEST_F(Migration, ManifestSourcesMustLieInsideTheHome) {
    const std::string outside = tmp.write("outside/f", "not the home's");
    // shownPath is the expanded path expected at the end of the message. It is empty for the
    // temporary folder, whose place differs between systems; the prefix comparison then stops
    // after "directory: ".
    const struct {
        std::string key, source, shownPath;
    } cases[] = {
        {"Move", outside, outside},
        {"Move", "${temporary}/f", ""}, // the temporary folder is not the home
        {"Move", "${RealHome}", home},  // the whole home is not one of its items
        {"Symlink", outside, outside},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        // The bad source is the second item, counted from 1 in the message. The valid first item
        // must not move either, which shows that the whole manifest is checked before an action
        // runs.
        writeManifest(PlistValue(PlistDictionary{
            {c.key,
             PlistValue(PlistArray{PlistValue("Library/Caches/com.example.App"), PlistValue(c.source)})}}));
        ErrorRef error;
        EXPECT_FALSE(create(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ORLContainerErrorInvalidMigrationManifest);
        const std::string prefix = "failed to parse migration manifest: \"" + c.key + "\" item 2 (\"" +
                                   c.source + "\") lies outside the home directory: " + c.shownPath;
        EXPECT_EQ(error->localizedDescription()->rfind(prefix, 0), 0u) << *error->localizedDescription();
        EXPECT_TRUE(exists(outside));
        EXPECT_TRUE(exists(prefs)) << "nothing runs when the script cannot be built";
        EXPECT_TRUE(exists(cache));
    }
    // A source in the home spelled from "~" is the home's.
    writeManifest(PlistValue(
        PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("~/Library/Caches/com.example.App")})}}));
    ErrorRef error;
    ASSERT_TRUE(create(&error)) << error->summary();
    EXPECT_FALSE(exists(cache));
}

TEST_F(Migration, NamesFoundOnDiskAreMovedAsTheyAre) {
    // Text that a path specification would read as variables, in a preference file's and an
    // autosaved document's name.
    const std::string oddPrefs = tmp.write("home/Library/Preferences/com.example.App.${home}.plist", "odd");
    const std::string oddDocument = tmp.write("home/Documents/${nosuchvariable}.txt", "draft");
    // Replaces the record from SetUp, so the bookmark now leads to the oddly named document
    // instead of Draft.txt.
    writePlistFile(
        autosave,
        PlistValue(PlistArray{PlistValue(PlistDictionary{
            {"autosavedContentsBookmark", PlistValue(*Bookmark::bookmarkDataForPath(oddDocument))}})}),
        PlistFormat::Binary);
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_FALSE(exists(oddPrefs));
    EXPECT_TRUE(exists(data("Library/Preferences/com.example.App.${home}.plist")));
    EXPECT_FALSE(exists(oddDocument));
    EXPECT_TRUE(exists(data("Documents/${nosuchvariable}.txt")));
    EXPECT_TRUE(exists(data("Library/Autosave Information/com.example.App.plist")));
}
