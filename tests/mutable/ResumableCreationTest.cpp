// A creation records that its migration has not finished ("MigrationState" "pending" in
// Container.plist) until the save after it, so that the next creation (or opening with Create)
// finishes it; and the temporary files of a save that died half-way go with the next save.
#include <orl/ORLMutableContainer.h>
#include <orl/PropertyList.h>

#include "support/CreationFixture.h"
#include "support/FakeCodeIdentity.h"
#include "support/SchemaFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace orl;
using namespace orl::test;

namespace {

PlistDictionary metadataOnDisk(const std::string &containerPath) {
    const std::string text = readFile(containerPath + "/Container.plist");
    auto value = PropertyList::fromData(std::vector<uint8_t>(text.begin(), text.end()));
    return value && value->asDictionary() ? *value->asDictionary() : PlistDictionary{};
}

std::optional<std::string> stateOnDisk(const std::string &containerPath) {
    const auto metadata = metadataOnDisk(containerPath);
    const PlistValue *state = metadata.find(kORLContainerMigrationStateKey);
    if (!state || !state->asString()) return std::nullopt;
    return *state->asString();
}

bool exists(const std::string &path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

class ResumableCreation : public CreationFixture {
  protected:
    std::string prefs(const std::string &name) { return tmp.write("home/Library/Preferences/" + name, name); }
    std::string inContainer(const std::string &name) const {
        return containerPath + "/Data/Library/Preferences/" + name;
    }
};

} // namespace

TEST_F(ResumableCreation, PendingOnDiskWhileTheMigrationRunsAndGoneAfterIt) {
    prefs("com.example.App.plist");
    struct Watcher : ScriptProgressObserver {
        std::string containerPath;
        std::vector<std::optional<std::string>> seen;
        void actionWillStart(size_t, size_t, const std::string &description) override {
            if (description.rfind("move", 0) == 0) seen.push_back(stateOnDisk(containerPath));
        }
    } watcher;
    watcher.containerPath = containerPath;
    ErrorRef error;
    auto c = ORLMutableContainer::containerForCodeIdentity(identity, home, ORLMutableContainerOptionCreate,
                                                           watcher, &error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_EQ(watcher.seen, (std::vector<std::optional<std::string>>{std::string("pending")}));
    EXPECT_EQ(stateOnDisk(containerPath), std::nullopt);
    EXPECT_EQ(c->migrationState(), std::nullopt);
    EXPECT_TRUE(c->migrationFailures().empty());
    EXPECT_TRUE(exists(inContainer("com.example.App.plist")));
}

TEST_F(ResumableCreation, APendingCreationIsFinishedByTheNextCreationOnly) {
    ErrorRef error;
    ASSERT_TRUE(create(&error)) << error->summary();
    // A creation cut short after its first save: the key stands; the data are still in the home.
    auto metadata = metadataOnDisk(containerPath);
    metadata.set(kORLContainerMigrationStateKey, PlistValue(std::string("pending")));
    writePlistFile(containerPath + "/Container.plist", PlistValue(metadata), PlistFormat::Binary);
    const std::string home1 = prefs("com.example.App.plist");

    auto opened = create(&error, ORLMutableContainerOptions::None);
    ASSERT_TRUE(opened) << error->summary();
    EXPECT_EQ(opened->migrationState(), std::string("pending"));
    EXPECT_FALSE(opened->isNewlyCreatedContainer());
    EXPECT_TRUE(exists(home1)) << "opening without Create migrates nothing";

    auto finished = create(&error);
    ASSERT_TRUE(finished) << error->summary();
    EXPECT_TRUE(finished->isNewlyCreatedContainer());
    EXPECT_FALSE(exists(home1));
    EXPECT_EQ(readFile(inContainer("com.example.App.plist")), "com.example.App.plist");
    EXPECT_EQ(stateOnDisk(containerPath), std::nullopt);

    // A finished container (and one made before the key existed) is opened as it is.
    const std::string home2 = prefs("com.example.App.later.plist");
    auto again = create(&error);
    ASSERT_TRUE(again) << error->summary();
    EXPECT_FALSE(again->isNewlyCreatedContainer());
    EXPECT_TRUE(exists(home2));
}

// A pending creation is finished only for code the container's ACL allows: other code with the
// same signing identifier (another signer, say) opens it as it is and moves nothing.
TEST_F(ResumableCreation, APendingCreationIsNotFinishedForCodeTheContainerRefuses) {
    ErrorRef error;
    ASSERT_TRUE(create(&error)) << error->summary();
    auto metadata = metadataOnDisk(containerPath);
    metadata.set(kORLContainerMigrationStateKey, PlistValue(std::string("pending")));
    writePlistFile(containerPath + "/Container.plist", PlistValue(metadata), PlistFormat::Binary);
    const std::string left = prefs("com.example.App.plist");

    auto other = FakeCodeIdentity::make(identity->signingIdentifier(), true, identity->location());
    auto opened =
        ORLMutableContainer::containerForCodeIdentity(other, home, ORLMutableContainerOptionCreate, &error);
    ASSERT_TRUE(opened) << error->summary();
    EXPECT_FALSE(opened->requirementACL()->allowsCode(*other));
    EXPECT_FALSE(opened->isNewlyCreatedContainer());
    EXPECT_TRUE(exists(left));
    EXPECT_EQ(stateOnDisk(containerPath), std::string("pending"));
}

TEST_F(ResumableCreation, StaleTemporaryMetadataFilesGoWithTheNextSave) {
    ErrorRef error;
    auto c = create(&error);
    ASSERT_TRUE(c) << error->summary();
    const std::string folder = containerPath.substr(tmp.path().size() + 1);
    const std::string stale = tmp.write(folder + "/.Container.plist.Ab12Cd");
    const std::string other = tmp.write(folder + "/.Container.plist.keep");
    const std::string inData = tmp.write(folder + "/Data/.Container.plist.Ab12Cd");
    ASSERT_TRUE(c->saveAndReturnError(&error)) << error->summary();
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(other)) << "only the names a save makes";
    EXPECT_TRUE(exists(inData)) << "only beside the metadata file";
    // A creation that is finished now saves too.
    tmp.write(folder + "/.Container.plist.Zz99Yy");
    auto metadata = metadataOnDisk(containerPath);
    metadata.set(kORLContainerMigrationStateKey, PlistValue(std::string("pending")));
    writePlistFile(containerPath + "/Container.plist", PlistValue(metadata), PlistFormat::Binary);
    ASSERT_TRUE(create(&error)) << error->summary();
    EXPECT_FALSE(exists(containerPath + "/.Container.plist.Zz99Yy"));
}
