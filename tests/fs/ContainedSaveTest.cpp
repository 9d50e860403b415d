/*
 * Checks that saving a file beneath a container writes only where the path stays inside it, and
 * that failures come back through the error argument. The fixture lays out a container with a data
 * directory and a folder beside it, which serves as the target of an outward link. Passing null
 * for the file manager uses the real file system, while one test passes a fault-injecting manager
 * to make a late step fail.
 */
#include "fs/ContainedSave.h"

#include "support/FaultInjectingFileManager.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using orl::test::readFile;
using orl::test::TempDir;

// Copies the characters alone, with no terminating zero, so the file read back equals the string.
std::vector<uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

class ContainedSaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        container = tmp.mkdir("c");
        data = tmp.mkdir("c/Data");
        outside = tmp.mkdir("outside");
    }
    TempDir tmp;
    std::string container, data, outside;
};

TEST_F(ContainedSaveTest, WritesTheFileInTheContainer) {
    ErrorRef error;
    ASSERT_TRUE(orl::saveFileBeneath(container, container + "/Container.plist", bytes("metadata"), data,
                                     nullptr, &error))
        << error->summary();
    EXPECT_EQ(readFile(container + "/Container.plist"), "metadata");
    // The same error variable serves both calls, so the check below relies on this failure having
    // filled it.
    EXPECT_FALSE(orl::saveFileBeneath(container, data + "/Missing/prefs", bytes("x"), data, nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ENOENT) << "a missing folder on the way is not created";
    EXPECT_NE(access((data + "/Missing").c_str(), F_OK), 0);
}

// A link planted in place of a folder on the way leads out: refused, and nothing outside changes.
TEST_F(ContainedSaveTest, LinkOnTheWayOutIsRefused) {
    ASSERT_EQ(symlink(outside.c_str(), (data + "/Library").c_str()), 0);
    // Taken after the link is planted and before the save, so any file, even a temporary one, left
    // behind in the outside folder would show as a difference.
    auto before = orl::test::snapshotTree(outside);
    ErrorRef error;
    EXPECT_FALSE(
        orl::saveFileBeneath(container, data + "/Library/prefs.plist", bytes("x"), data, nullptr, &error));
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
    EXPECT_FALSE(
        orl::saveFileBeneath(container, container + "/Container.plist", bytes("m"), data, faults, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EIO);
    // The error names the folder that could not be synchronized, not the file being saved.
    EXPECT_EQ(error->filePath(), container);
    // Every synchronization is set to fail, so a count of one also shows that the save does not
    // retry it.
    EXPECT_EQ(
        faults->injectedFailureCount(orl::test::FaultInjectingFileManager::Operation::SynchronizeFolder), 1u);
}

} // namespace
