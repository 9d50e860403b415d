// Listing the containers and group containers of a home, and counting their sizes without
// following links.
#include <orl/BundleRequirement.h>
#include <orl/ContainerListing.h>
#include <orl/SigningKey.h>

#include "support/ContainerFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::PlistValue;
using orl::test::TempDir;

orl::PlistData signerRequirement(const std::string &identifier, uint8_t fill) {
    orl::SignerPublicKey key{};
    key.fill(fill);
    return orl::BundleRequirement::requirementForSigner(identifier, key)->data();
}

class ContainerListingTest : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string home = tmp.mkdir("home");
};

TEST_F(ContainerListingTest, ListsEveryContainerWithItsStateSortedByIdentifier) {
    orl::test::writeContainer(
        home, "com.example.current",
        PlistValue(orl::test::containerMetadata(2, {signerRequirement("com.example.current", 7)})));
    auto pending = orl::test::containerMetadata(1);
    pending.set("MigrationState", PlistValue("pending"));
    orl::test::writeContainer(home, "com.example.outdated", PlistValue(pending));
    orl::test::writeLegacyContainer(home, "com.example.legacy", signerRequirement("com.example.legacy", 1));
    const std::string broken =
        tmp.mkdir("home/Library/Containers/com.example.broken"); // no metadata, no Data
    tmp.mkdir("home/Library/Containers/.orl-import-0123456789abcdef");
    tmp.write("home/Library/Containers/stray-file", "x");

    ErrorRef error;
    auto list = orl::listContainers(home, false, &error);
    ASSERT_TRUE(list) << error->summary();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0].identifier, "com.example.broken");
    EXPECT_TRUE((*list)[0].openError);
    EXPECT_EQ((*list)[0].containerPath, broken);

    const auto &current = (*list)[1];
    EXPECT_EQ(current.identifier, "com.example.current");
    EXPECT_FALSE(current.openError);
    EXPECT_EQ(current.version, 2u);
    EXPECT_TRUE(current.hasLatestSchema);
    EXPECT_FALSE(current.legacy);
    EXPECT_EQ(current.migrationState, orl::MigrationState::Finished);
    orl::SignerPublicKey key{};
    key.fill(7);
    EXPECT_EQ(current.owner, orl::SigningKey::fingerprint(key).substr(0, 15));
    EXPECT_EQ(current.owner.rfind("SHA256:", 0), 0u);

    const auto &legacy = (*list)[2];
    EXPECT_TRUE(legacy.legacy);
    EXPECT_EQ(legacy.version, 0u);
    EXPECT_FALSE(legacy.hasLatestSchema);

    const auto &outdated = (*list)[3];
    EXPECT_EQ(outdated.version, 1u);
    EXPECT_FALSE(outdated.hasLatestSchema);
    EXPECT_EQ(outdated.migrationState, orl::MigrationState::Pending);
    EXPECT_EQ(outdated.owner, "none");
    EXPECT_FALSE(outdated.dataSize);
}

TEST_F(ContainerListingTest, AHomeWithoutContainersListsNothing) {
    auto list = orl::listContainers(home, true);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(ContainerListingTest, SizesCountLinksAsThemselvesAndHardLinkedFilesOnce) {
    const std::string container =
        orl::test::writeContainer(home, "com.example.App", PlistValue(orl::test::containerMetadata(2)));
    const std::string bigOutside = tmp.write("outside/big", std::string(1 << 20, 'o'));
    tmp.write("home/Library/Containers/com.example.App/Data/a", std::string(1000, 'a'));
    tmp.write("home/Library/Containers/com.example.App/Data/sub/b", std::string(24, 'b'));
    ASSERT_EQ(::symlink(bigOutside.c_str(), (container + "/Data/toBig").c_str()), 0);
    ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), (container + "/Data/toFolder").c_str()), 0);
    ASSERT_EQ(::link((container + "/Data/a").c_str(), (container + "/Data/sub/a2").c_str()), 0);
    tmp.write("home/Library/Containers/com.example.App/OldData/20240115T143012.34-0800-1a2b3c4d/x", "12345");

    ErrorRef error;
    auto list = orl::listContainers(home, true, &error);
    ASSERT_TRUE(list) << error->summary();
    ASSERT_EQ(list->size(), 1u);
    const auto &c = (*list)[0];
    ASSERT_TRUE(c.dataSize);
    EXPECT_EQ(c.dataSize->bytes, 1000u + 24u + bigOutside.size() + tmp.sub("outside").size());
    EXPECT_EQ(c.dataSize->items, 5u); // a (once), sub, sub/b, two links
    ASSERT_TRUE(c.archiveSize);
    EXPECT_EQ(c.archiveSize->bytes, 5u);
    EXPECT_FALSE(c.sizeError);
}

TEST_F(ContainerListingTest, ListsGroupContainers) {
    tmp.write("home/Library/Group Containers/group.example.b/Library/Caches/c", "cc");
    tmp.mkdir("home/Library/Group Containers/group.example.a");
    ErrorRef error;
    auto groups = orl::listGroupContainers(home, true, &error);
    ASSERT_TRUE(groups) << error->summary();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].groupIdentifier, "group.example.a");
    EXPECT_EQ((*groups)[1].path, home + "/Library/Group Containers/group.example.b");
    ASSERT_TRUE((*groups)[1].size);
    EXPECT_EQ((*groups)[1].size->bytes, 2u);
}

} // namespace
