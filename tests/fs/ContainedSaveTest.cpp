/*
 * Saves files through orl::saveFileBeneath and checks what lands in the container, what is refused
 * and which error comes back. The fixture binds a container file manager to a test container and
 * gets a run for each save, while a second file manager, passed per call and null in the plain
 * tests, is where faults are injected. Failures are looked at from both sides: the error with its
 * underlying error, and the state of the folder on disk. The fault table relies on the order of a
 * save, in which the temporary file is written, then renamed, and the folder is synced last.
 */
#include "fs/ContainedSave.h"

#include <orl/ORLContainerFileManager.h>

#include "support/FaultInjectingFileManager.h"
#include "support/RunOf.h"
#include "support/TempDir.h"
#include "support/TestMutableContainer.h"
#include "support/TreeSnapshot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
        // The fixture's fm goes to the run, while fileManager is handed to the save itself, so a
        // fault put into one does not touch the other.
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
    // The snapshot is taken after the link is planted and before the save, so a difference found
    // later comes from the save.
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

// A file manager whose temporary files are written to /dev/full: every write fails with ENOSPC
// as on a full disk.
class FullDisk : public orl::test::FaultInjectingFileManager {
  public:
    // The descriptor handed in belongs to the real temporary file. It is closed here because the
    // returned handle writes to /dev/full in its place and nothing else would close it.
    std::shared_ptr<HostFileHandle> fileHandleForTemporaryFile(int fd) override {
        ::close(fd);
        return FaultInjectingFileManager::fileHandleForTemporaryFile(
            ::open("/dev/full", O_WRONLY | O_CLOEXEC));
    }
};

TEST_F(ContainedSaveTest, EveryFailingStepGivesTheHostsWriteErrorWithTheSystemsUnderneath) {
    using Op = orl::test::FaultInjectingFileManager::Operation;
    struct Case {
        const char *name;
        Op op;
        int err;
        int64_t code;
        const char *underlying; // the atomic handle's own message
        bool fullDisk = false;
    };
    const Case cases[] = {
        {"temporary file, out of space", Op::CreateTemporaryFile, ENOSPC, 640, "mkstemp failed"},
        {"temporary file, over quota", Op::CreateTemporaryFile, EDQUOT, 640, "mkstemp failed"},
        {"write to a full disk", Op::Move, 0, 640, "writeData", true},
        {"rename on a read-only volume", Op::ReplaceItem, EROFS, 642, "rename failed"},
        {"rename, I/O error", Op::ReplaceItem, EIO, 512, "rename failed"},
        {"folder sync, I/O error", Op::SynchronizeFolder, EIO, 512, "directory fsync failed"},
    };
    const std::string metadata = container + "/Container.plist";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto faults = c.fullDisk ? std::make_shared<FullDisk>()
                                 : std::make_shared<orl::test::FaultInjectingFileManager>();
        if (c.err) faults->failEveryCall(c.op, c.err);
        ErrorRef error;
        EXPECT_FALSE(save(metadata, "m", faults, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, c.code)) << error->summary();
        EXPECT_EQ(error->filePath(), metadata);
        // The full disk row carries err 0, so no fault is armed for its Move entry. The failure
        // comes from the write to /dev/full, and the errno to expect is filled in here.
        const int err = c.fullDisk ? ENOSPC : c.err;
        const std::string text = std::strerror(err);
        // The system's text once, not twice.
        const std::string description = error->localizedDescription().value_or("");
        // Equal first and last positions mean at most one occurrence, but they are also equal when
        // the text is absent, so the next check is needed too.
        EXPECT_EQ(description.find(text), description.rfind(text)) << description;
        EXPECT_NE(description.find(text), std::string::npos) << description;
        ASSERT_TRUE(error->underlyingError());
        EXPECT_TRUE(error->underlyingError()->isDomain(orl::kPOSIXErrorDomain, err));
        EXPECT_EQ(error->underlyingError()->localizedDescription(), std::string(c.underlying) + ": " + text);
        // The folder is synced after the rename, so in this row the new file is already in place
        // and its absence cannot be checked. The error underneath names the folder and not the
        // file, and a count of 1 shows that the failed sync was not tried again.
        if (c.op == Op::SynchronizeFolder) {
            EXPECT_EQ(error->underlyingError()->filePath(), container);
            EXPECT_EQ(faults->injectedFailureCount(Op::SynchronizeFolder), 1u);
        } else {
            EXPECT_EQ(orl::test::snapshotTree(container).count("Container.plist"), 0u) << "nothing half-made";
        }
    }
}

// A save told to leave out the folder's sync (the one that records a finished migration) never asks
// for it, and still writes the whole file; every other save asks (the table above fails in it).
TEST_F(ContainedSaveTest, SaveWithoutFolderSyncLeavesOnlyThatOut) {
    using Op = orl::test::FaultInjectingFileManager::Operation;
    auto faults = std::make_shared<orl::test::FaultInjectingFileManager>();
    // Armed so that a single request for the sync would fail; the count of 0 below shows that none
    // came.
    faults->failEveryCall(Op::SynchronizeFolder, EIO);
    const std::string metadata = container + "/Container.plist";
    ErrorRef error;
    ASSERT_TRUE(orl::saveFileBeneath(*orl::test::runOf(*object, *fm), metadata, bytes("finished"), faults,
                                     &error, false))
        << error->summary();
    EXPECT_EQ(readFile(metadata), "finished");
    EXPECT_EQ(faults->injectedFailureCount(Op::SynchronizeFolder), 0u);
    // Searching at position 0 gives 0 only for a name that begins with the prefix, so
    // Container.plist itself passes and a name such as .Container.plist.Ab12Cd fails.
    for (const auto &entry : orl::test::snapshotTree(container))
        EXPECT_NE(entry.first.rfind(".Container.plist.", 0), 0u) << "temporary file left: " << entry.first;
}

} // namespace
