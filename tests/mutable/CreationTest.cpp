// Creating, opening with options, faking, upgrading and saving writable containers.
#include <orl/HomeDirectoryOverride.h>
#include <orl/Log.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLMutableContainer.h>
#include <orl/ORLPersonalContainerSchema.h>

#include "support/ContainerFiles.h"
#include "support/CreationFixture.h"
#include "support/FakeCodeIdentity.h"
#include "support/ScopedEnvironment.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orl;
using namespace orl::test;

namespace {

constexpr auto Create = ORLMutableContainerOptionCreate;
constexpr auto Upgrade = ORLMutableContainerOptionUpgrade;
constexpr auto Fake = ORLMutableContainerOptionFake;
// Stands for the "options 0" of the comments below: open what is there, without creating,
// upgrading or faking.
constexpr auto None = ORLMutableContainerOptions::None;

// Uses lstat, so a link counts as existing even if its target does not. A missing parent folder
// simply gives false.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Reads the file and not a container object, so the tests see what was really saved. Metadata that
// is missing or is no dictionary fails the test and gives an empty dictionary.
PlistDictionary readMetadata(const std::string &containerPath) {
    auto value = PropertyList::fromFile(containerPath + "/Container.plist");
    EXPECT_TRUE(value && value->asDictionary());
    return value && value->asDictionary() ? *value->asDictionary() : PlistDictionary{};
}

// Counts the entries of OldData whose names do not begin with a dot; without an OldData folder the
// count is 0.
size_t archiveFolders(const std::string &containerPath) {
    size_t n = 0;
    if (DIR *d = ::opendir((containerPath + "/OldData").c_str())) {
        while (auto *e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Adds nothing to the shared fixture, which supplies home, containerPath, identity and create();
// it only gives the tests in this file their suite name.
class Creation : public CreationFixture {};

} // namespace

TEST_F(Creation, CreatesLaysOutAndRecordsTheOwner) {
    // Has to start before create(), since the messages looked for below are logged during the
    // creation.
    capture = std::make_unique<log::ScopedCapture>();
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_TRUE(c->isNewlyCreatedContainer());
    // The version equals the number of schema steps that have been run: steps 0, 1 and 2 lead to
    // version 3.
    EXPECT_EQ(c->version(), 3u);
    for (const char *step : {"step0", "step1", "step2"})
        EXPECT_TRUE(exists(containerPath + "/Data/" + step)) << step;
    struct stat st;
    ASSERT_EQ(::stat(containerPath.c_str(), &st), 0);
    // Only the owner may enter the container folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const PlistDictionary metadata = readMetadata(containerPath);
    EXPECT_EQ(metadata.find("Version")->asUnsigned(), 3u);
    const PlistArray *blobs = metadata.find("Identity")->asArray();
    ASSERT_TRUE(blobs);
    // A new container records one requirement, that of the code it was created for.
    ASSERT_EQ(blobs->size(), 1u);
    EXPECT_EQ(*(*blobs)[0].asData(), identity_data());
    EXPECT_TRUE(
        capture->sink().contains(log::Level::Debug, "Creating container: " + containerPath + "/Data"));
    // Creation counts as an upgrade from version 0, so a new container runs through the same steps
    // as an old one.
    EXPECT_TRUE(capture->sink().contains(log::Level::Debug,
                                         "Upgrading: " + containerPath + "/Data from version: 0 to 3"));

    // A second opening finds it and changes nothing.
    const auto before = snapshotTree(containerPath);
    auto again = create(&error);
    ASSERT_TRUE(again) << error->summary();
    EXPECT_FALSE(again->isNewlyCreatedContainer());
    EXPECT_EQ(again->ownerCode(), identity);
    // Opening with Create must not rewrite the metadata or run a step again when the container is
    // already current.
    EXPECT_EQ(snapshotTree(containerPath), before);
}

// std::nullopt as the home is the process's home in every form that takes one: creating with
// options, faking, opening writable and read-only, opening by path, the registry.
TEST_F(Creation, NoHomeMeansTheProcesssHomeInEveryForm) {
    ASSERT_TRUE(setHomeDirectoryOverride(home));
    // A destructor resets the override on every way out, including a failed ASSERT, which returns
    // from the test at once. Otherwise later tests in the same process would keep this home.
    struct Restore {
        ~Restore() { setHomeDirectoryOverride(std::nullopt); }
    } restore;
    const URL bundle = URL::fileURLWithPath(bundlePath);
    ErrorRef error;
    // Faking has to come first: once the container exists on disk, Fake returns the opened one
    // instead.
    auto fake = ORLMutableContainer::containerForApplicationAtURL(bundle, std::nullopt,
                                                                  ORLMutableContainerOptionFake, &error);
    ASSERT_TRUE(fake) << error->summary();
    EXPECT_EQ(fake->containerPath(), containerPath);
    EXPECT_EQ(fake->homeDirPath(), home);
    auto created = ORLMutableContainer::containerForCodeIdentity(identity, std::nullopt,
                                                                 ORLMutableContainerOptionCreate, &error);
    ASSERT_TRUE(created) << error->summary();
    EXPECT_EQ(created->containerPath(), containerPath);

    // This overload takes no options and only opens, so it depends on the creation just above.
    auto opened = ORLMutableContainer::containerForApplicationAtURL(bundle, std::nullopt, &error);
    ASSERT_TRUE(opened) << error->summary();
    EXPECT_EQ(opened->homeDirPath(), home);
    auto readOnly =
        ORLContainer::containerForAppSigningId(identity->signingIdentifier(), std::nullopt, &error);
    ASSERT_TRUE(readOnly) << error->summary();
    EXPECT_EQ(readOnly->containerPath(), containerPath);
    auto byPath = ORLMutableContainer::containerAtPath(std::nullopt, containerPath, identity, &error);
    ASSERT_TRUE(byPath) << error->summary();
    EXPECT_EQ(byPath->homeDirPath(), home);
    // The checks inside the callback say nothing if it is not called, and a failed ASSERT there
    // leaves only the callback, so the call itself is recorded and tested afterwards.
    bool ran = false;
    ORLMutableContainer::synchronizedContainerForCodeIdentity(
        identity, std::nullopt, ORLMutableContainerOptions::None,
        [&](const ErrorRef &e, const std::shared_ptr<ORLMutableContainer> &c) {
            ran = true;
            ASSERT_TRUE(c) << e->summary();
            EXPECT_EQ(c->containerPath(), containerPath);
        });
    EXPECT_TRUE(ran);
}

TEST_F(Creation, OptionsChooseBetweenOpeningUpgradingCreatingAndFaking) {
    ErrorRef error;
    // No container: options 0 report the opening's error; nothing is written.
    EXPECT_FALSE(create(&error, None));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kHostErrorFileReadNoSuchFile);
    // Not even the parent folders of the container may appear when the opening fails.
    EXPECT_FALSE(exists(home + "/Library"));

    // Fake wins over Create: the current version in memory, nothing on disk.
    auto fake = create(&error, Fake | Create);
    ASSERT_TRUE(fake) << error->summary();
    EXPECT_TRUE(fake->isNewlyCreatedContainer());
    EXPECT_EQ(fake->version(), 3u);
    // With nothing on disk there is no archive folder to name either.
    EXPECT_FALSE(fake->backupURL());
    EXPECT_EQ(fake->metadata().find("Identity")->asArray()->size(), 1u);
    EXPECT_FALSE(exists(home + "/Library"));

    // An existing container at an older version: Create opens it as it is, Upgrade upgrades it.
    writeContainer(home, "com.example.App", PlistValue(containerMetadata(1, {identity_data()})));
    // Create only matters when there is no container to open, so version 1 stays version 1 and
    // step 1 does not run.
    auto opened = create(&error, Create);
    ASSERT_TRUE(opened) << error->summary();
    EXPECT_EQ(opened->version(), 1u);
    EXPECT_FALSE(opened->isNewlyCreatedContainer());
    EXPECT_FALSE(exists(containerPath + "/Data/step1"));
    // From version 1 to 3 only steps 1 and 2 run. The container was written by hand without a
    // step0 folder, so its absence afterwards shows that step 0 was skipped.
    auto upgraded = create(&error, Create | Upgrade);
    ASSERT_TRUE(upgraded) << error->summary();
    EXPECT_EQ(upgraded->version(), 3u);
    EXPECT_FALSE(exists(containerPath + "/Data/step0")) << "the steps below the recorded version do not run";
    EXPECT_TRUE(exists(containerPath + "/Data/step1"));
    EXPECT_TRUE(exists(containerPath + "/Data/step2"));
    EXPECT_EQ(readMetadata(containerPath).find("Version")->asUnsigned(), 3u);

    // Fake with a container that opens returns the opened one.
    auto notFake = create(&error, Fake);
    ASSERT_TRUE(notFake);
    EXPECT_FALSE(notFake->isNewlyCreatedContainer());
}

TEST_F(Creation, UnreadableMetadataWithCreateMakesTheContainerAnew) {
    tmp.write("home/Library/Containers/com.example.App/Container.plist", "not a property list");
    tmp.mkdir("home/Library/Containers/com.example.App/Data/step0");
    // Making the container anew concerns the metadata, not the application's data: this file has
    // to survive, and step 0 has to cope with a folder that is already there.
    tmp.write("home/Library/Containers/com.example.App/Data/step0/kept", "x");
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    // The flag is set although the folder existed, because no readable metadata was found in it.
    EXPECT_TRUE(c->isNewlyCreatedContainer());
    EXPECT_EQ(readMetadata(containerPath).find("Version")->asUnsigned(), 3u);
    EXPECT_TRUE(exists(containerPath + "/Data/step0/kept"));
}

TEST_F(Creation, CodeThatIsNotSandboxedIsNeitherCreatedNorFaked) {
    // The messages are compared exactly, and they differ by one capital: creating and faking say
    // "Velmed", plain opening says "velmed". The row without an identity shows that a null code is
    // refused with the same error and not dereferenced.
    const struct {
        const char *name;
        CodeIdentityRef code;
        ORLMutableContainerOptions options;
        const char *message;
    } cases[] = {
        {"unsandboxed, create", FakeCodeIdentity::make("com.example.App", false), Create,
         "application is not Velmed"},
        {"unsandboxed, fake", FakeCodeIdentity::make("com.example.App", false), Fake,
         "application is not Velmed"},
        {"no identity, create", nullptr, Create, "application is not Velmed"},
        {"unsandboxed, open", FakeCodeIdentity::make("com.example.App", false), None,
         "application is not velmed"},
    };
    for (const auto &c : cases) {
        // Names the row in the output of a failure, since the checks are the same for each.
        SCOPED_TRACE(c.name);
        ErrorRef error;
        EXPECT_FALSE(ORLMutableContainer::containerForCodeIdentity(c.code, home, c.options, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ORLContainerErrorNotSandboxed);
        EXPECT_EQ(error->localizedDescription(), c.message);
    }
    // A bundle URL with no identity behind it goes on without one.
    ErrorRef error;
    // There is no bundle at this path, so the call ends like the row with a null identity.
    EXPECT_FALSE(ORLMutableContainer::containerForApplicationAtURL(URL::fileURLWithPath(tmp.sub("None.app")),
                                                                   home, Create, &error));
    EXPECT_EQ(error->localizedDescription(), "application is not Velmed");
    // Checked before the successful creation below, so it covers the refused attempts so far.
    EXPECT_FALSE(exists(home + "/Library"));
    // With a real bundle the URL form creates.
    auto c = ORLMutableContainer::containerForApplicationAtURL(URL::fileURLWithPath(bundlePath), home, Create,
                                                               &error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_TRUE(c->isNewlyCreatedContainer());
}

TEST_F(Creation, UpgradeAtTheCurrentVersionWritesNothing) {
    // Version 3 is also the schema's current version, so neither the opening with Upgrade nor the
    // explicit upgrade after it has a step to run; both still report success.
    writeContainer(home, "com.example.App", PlistValue(containerMetadata(3, {identity_data()})));
    const auto before = snapshotTree(containerPath);
    ErrorRef error;
    auto c = create(&error, Upgrade);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_TRUE(c->upgradeAndReturnError(&error));
    EXPECT_EQ(snapshotTree(containerPath), before);
}

namespace {
// Raises the schema to five steps while the first action of a pass runs.
struct SchemaRaiser : ScriptProgressObserver {
    // To be set before the upgrade starts, as the first action already replaces this file.
    std::string schemaFile;
    bool raised = false;
    size_t actions = 0;
    void actionWillStart(size_t, size_t, const std::string &) override {
        // Counted before the early return, so the total covers the actions of both passes and not
        // just the first one.
        ++actions;
        if (raised) return;
        raised = true;
        // The file has to be in place before the reload below, which then makes five steps current
        // while the pass planned for three is still running.
        replacePlistFile(schemaFile, schemaWithSteps(5));
        ErrorRef error;
        EXPECT_TRUE(ORLPersonalContainerSchema::sharedSchema()->reloadAndReturnError(&error));
    }
};
} // namespace

TEST_F(Creation, ASchemaThatRisesDuringAPassGetsASecondPass) {
    writeContainer(home, "com.example.App", PlistValue(containerMetadata(1, {identity_data()})));
    ErrorRef error;
    // Opened without Upgrade so that the container is still at version 1 when the observer is
    // handed in.
    auto c = create(&error, None);
    ASSERT_TRUE(c) << error->summary();
    SchemaRaiser raiser;
    raiser.schemaFile = resources + "/PersonalContainer.plist";
    capture = std::make_unique<log::ScopedCapture>();
    // The first pass is planned for 1 to 3 and runs steps 1 and 2. During step 1 the schema grows
    // to five, so after the pass version 3 is no longer current, and a second pass runs steps 3
    // and 4.
    ASSERT_TRUE(c->upgradeAndReturnError(raiser, &error)) << error->summary();
    EXPECT_EQ(c->version(), 5u);
    EXPECT_EQ(raiser.actions, 4u) << "steps 1 and 2, then 3 and 4";
    for (const char *step : {"step1", "step2", "step3", "step4"})
        EXPECT_TRUE(exists(containerPath + "/Data/" + step));
    // The two messages tell two passes from a single one that went straight from 1 to 5.
    EXPECT_TRUE(capture->sink().contains(log::Level::Debug,
                                         "Upgrading: " + containerPath + "/Data from version: 1 to 3"));
    EXPECT_TRUE(capture->sink().contains(log::Level::Debug,
                                         "Upgrading: " + containerPath + "/Data from version: 3 to 5"));
    // The version reached by the last pass has to be the one on disk, not only the one in memory.
    EXPECT_EQ(readMetadata(containerPath).find("Version")->asUnsigned(), 5u);
}

TEST_F(Creation, SavingBelowTheCurrentVersionIsRefused) {
    writeContainer(home, "com.example.App", PlistValue(containerMetadata(1, {identity_data()})));
    const auto before = snapshotTree(containerPath);
    ErrorRef error;
    // With None the container opens at version 1 although the schema is at 3, which is the state
    // that may not be saved.
    auto c = create(&error, None);
    ASSERT_TRUE(c);
    // The error slot is optional: without one the save has to be refused just the same.
    EXPECT_FALSE(c->saveAndReturnError());
    EXPECT_FALSE(c->saveAndReturnError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ORLContainerErrorUnsupportedVersion);
    EXPECT_EQ(error->localizedDescription(), "cannot write container version 1 (current version is 3)");
    // The refusal comes before anything is written, so metadata and data are as they were.
    EXPECT_EQ(snapshotTree(containerPath), before);
}

TEST_F(Creation, TwoSavesWriteTheSameBytesAndArchiveIntoTwoFolders) {
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    // Two requirements, so that their order matters.
    auto other = FakeCodeIdentity::make("com.example.Other", true);
    c->setRequirementACL(ORLContainerACL::containerACLWithCodeRequirements(
        std::vector<CodeRequirementRef>{identity->designatedRequirement(), other->designatedRequirement()}));

    tmp.write("home/Library/Containers/com.example.App/Data/first", "1");
    ASSERT_TRUE(c->saveAndReturnError(&error)) << error->summary();
    // The first save ends the newly created state of this object, without its being opened again.
    EXPECT_FALSE(c->isNewlyCreatedContainer());
    const std::string bytes1 = readFile(containerPath + "/Container.plist");
    ASSERT_TRUE(c->backupFile(URL::fileURLWithPath(containerPath + "/Data/first"),
                              *std::make_shared<HostFileManager>(), &error));
    // Read after the first item was archived, so that it names the folder which received it.
    const auto folder1 = c->backupURL();

    tmp.write("home/Library/Containers/com.example.App/Data/second", "2");
    ASSERT_TRUE(c->saveAndReturnError(&error)) << error->summary();
    const std::string bytes2 = readFile(containerPath + "/Container.plist");
    EXPECT_EQ(bytes1, bytes2);
    // Saving ends the use of the first archive folder: the object has already moved on before the
    // second file is archived.
    EXPECT_NE(c->backupURL(), folder1);
    ASSERT_TRUE(c->backupFile(URL::fileURLWithPath(containerPath + "/Data/second"),
                              *std::make_shared<HostFileManager>(), &error));
    // Each file lies in the folder that was current when it was archived; the second save left the
    // first folder in place.
    EXPECT_TRUE(exists(folder1->path() + "/first"));
    EXPECT_TRUE(exists(c->backupURL()->path() + "/second"));
    EXPECT_EQ(archiveFolders(containerPath), 2u);

    // The order of the requirement blobs does not depend on the order they were given in.
    auto reopened = create(&error, None);
    // The same two requirements in reverse. Equal bytes at the end mean that the order written
    // comes from the blobs and not from the caller.
    reopened->setRequirementACL(ORLContainerACL::containerACLWithCodeRequirements(
        std::vector<CodeRequirementRef>{other->designatedRequirement(), identity->designatedRequirement()}));
    ASSERT_TRUE(reopened->saveAndReturnError(&error));
    EXPECT_EQ(readFile(containerPath + "/Container.plist"), bytes1);
}

TEST_F(Creation, OpeningForASigningIdentifierFindsItsApplicationThroughTheParameters) {
    ScopedEnvironment env;
    // The lookup further down is given "/ignored" as its home and still finds the container, so
    // the metadata has to be found through the process's own home.
    env.set("HOME", home);
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();

    // Without parameters: nothing, and the error slot stays untouched.
    ErrorRef untouched;
    // Here a null result comes without an error, so a caller has to test the error before using
    // it, as the message of the later assertion does.
    EXPECT_FALSE(ORLMutableContainer::containerForSigningId("com.example.App", home, &untouched));
    EXPECT_FALSE(untouched);

    const std::string otherHome = tmp.mkdir("elsewhere");
    const std::string otherData = tmp.mkdir("elsewhere/Box/Data");
    // The three parameters say where the container really is: _HOME gives the home,
    // application_container the Data folder itself, and application_bundle the application,
    // written as a URL string and not as a path.
    c->setSandboxProfileDataValidationInfo(PlistDictionary{
        {"Parameters",
         PlistValue(PlistDictionary{
             {"_HOME", PlistValue(otherHome)},
             {"application_container", PlistValue(otherData)},
             {"application_bundle", PlistValue(URL::fileURLWithPath(bundlePath).absoluteString())}})}});
    // The lookup builds a new object from what is on disk, so the parameters have to be saved
    // first.
    ASSERT_TRUE(c->saveAndReturnError(&error));

    auto bySigningId = ORLMutableContainer::containerForSigningId("com.example.App", "/ignored", &error);
    ASSERT_TRUE(bySigningId) << (error ? error->summary() : "no error");
    EXPECT_EQ(bySigningId->homeDirPath(), otherHome);
    EXPECT_EQ(bySigningId->dataPath(), otherData);
    // The container is the parent of the Data folder in the parameters: elsewhere/Box/Data gives
    // elsewhere/Box. The metadata path follows from it, although no Container.plist was written
    // there.
    EXPECT_EQ(bySigningId->containerPath(), tmp.sub("elsewhere/Box"));
    EXPECT_EQ(bySigningId->metadataPath(), tmp.sub("elsewhere/Box/Container.plist"));
    // The owner is found through the bundle URL, since the call itself passes only the identifier.
    EXPECT_EQ(bySigningId->ownerCode()->signingIdentifier(), "com.example.App");
    EXPECT_FALSE(bySigningId->isNewlyCreatedContainer());
    EXPECT_FALSE(bySigningId->backupURL());

    // A container whose metadata cannot be read reports the loader's error.
    EXPECT_FALSE(ORLMutableContainer::containerForSigningId("com.example.Missing", home, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kHostErrorFileReadNoSuchFile);
}

TEST_F(Creation, AFailedUpgradeOrNoLocationReturnsNothing) {
    // A schema whose second step cannot be turned into actions.
    PlistValue schema = schemaWithSteps(3);
    (*(*schema.asArray())[2].asDictionary()->find("script")->asArray())[0] =
        PlistValue(PlistArray{PlistValue("no-such-action"), PlistValue("x")});
    replacePlistFile(resources + "/PersonalContainer.plist", schema);
    // At version 1 the broken second step is the first one due, so the upgrade fails before any
    // version could be recorded.
    writeContainer(home, "com.example.App", PlistValue(containerMetadata(1, {identity_data()})));
    ErrorRef error;
    EXPECT_FALSE(create(&error, Upgrade));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ORLContainerErrorInvalidAction);
    EXPECT_EQ(readMetadata(containerPath).find("Version")->asUnsigned(), 1u) << "the version is not recorded";
    // The failure belongs to the upgrade alone; the container on disk is still usable at its old
    // version.
    EXPECT_TRUE(create(&error, None)) << "without Upgrade it opens";

    // An identity with an empty signing identifier has no container location.
    auto nameless = FakeCodeIdentity::make("", true);
    EXPECT_FALSE(ORLMutableContainer::containerForCodeIdentity(nameless, home, Create, &error));
    ASSERT_TRUE(error);
    // The identity is sandboxed, so it gets past the sandbox check and fails only where the empty
    // identifier gives no path.
    EXPECT_EQ(error->code(), orl::kPOSIXInvalidInputCode);
    EXPECT_EQ(error->localizedDescription(), "no container path");
}
