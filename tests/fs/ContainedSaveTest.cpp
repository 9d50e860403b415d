#include "fs/ContainedSave.h"

#include <orl/ORLContainerFileManager.h>

#include "support/FaultInjectingFileManager.h"
#include "support/RunOf.h"
#include "support/TempDir.h"
#include "support/TestMutableContainer.h"
#include "support/TreeSnapshot.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using orl::test::readFile;
using orl::test::TempDir;

std::vector<uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

class ContainedSaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        container = tmp.mkdir("c");
        data = tmp.mkdir("c/Data");
        outside = tmp.mkdir("outside");
        object = orl::test::TestMutableContainer::make(tmp.path(), container);
        fm = std::make_shared<ORLContainerFileManager>(object);
    }
    // The confined save of a run over the container.
    bool save(const std::string &path, const std::string &text, std::shared_ptr<HostFileManager> fileManager,
              ErrorRef *error) {
        return orl::saveFileBeneath(*orl::test::runOf(*object, *fm), path, bytes(text),
                                    std::move(fileManager), error);
    }
    TempDir tmp;
    std::string container, data, outside;
    std::shared_ptr<orl::test::TestMutableContainer> object;
    std::shared_ptr<ORLContainerFileManager> fm;
};

TEST_F(ContainedSaveTest, WritesTheFileInTheContainer) {
    ErrorRef error;
    ASSERT_TRUE(save(container + "/Container.plist", "metadata", nullptr, &error)) << error->summary();
    EXPECT_EQ(readFile(container + "/Container.plist"), "metadata");
    EXPECT_FALSE(save(data + "/Missing/prefs", "x", nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ENOENT) << "a missing folder on the way is not created";
    EXPECT_NE(access((data + "/Missing").c_str(), F_OK), 0);
}

// A link planted in place of a folder on the way leads out: refused, and nothing outside changes.
TEST_F(ContainedSaveTest, LinkOnTheWayOutIsRefused) {
    ASSERT_EQ(symlink(outside.c_str(), (data + "/Library").c_str()), 0);
    auto before = orl::test::snapshotTree(outside);
    ErrorRef error;
    EXPECT_FALSE(save(data + "/Library/prefs.plist", "x", nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), EXDEV);
    EXPECT_EQ(error->localizedDescription(),
              "path \"" + data + "/Library/prefs.plist\" leads out of the container through a symbolic link");
    EXPECT_EQ(orl::test::snapshotTree(outside), before);
}

TEST_F(ContainedSaveTest, FailedFolderSyncIsReportedThroughTheInjectedFileManager) {
    auto faults = std::make_shared<orl::test::FaultInjectingFileManager>();
    faults->failEveryCall(orl::test::FaultInjectingFileManager::Operation::SynchronizeFolder, EIO);
    ErrorRef error;
    EXPECT_FALSE(save(container + "/Container.plist", "m", faults, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EIO);
    EXPECT_EQ(error->filePath(), container);
    EXPECT_EQ(
        faults->injectedFailureCount(orl::test::FaultInjectingFileManager::Operation::SynchronizeFolder), 1u);
}

} // namespace
