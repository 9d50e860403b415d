/*
 * Drives ORLAtomicFileHandle through saves and checks that the destination holds either its old
 * content or the complete new one. Data goes to a hidden temporary file in the destination's
 * folder; a commit syncs it, renames it over the destination and then syncs the folder, while
 * closing without a commit throws it away. Faults come from two places: FailingHandle fails the
 * write or the file's sync, and the fault-injecting file manager fails the rename or the folder's
 * sync. Tests list the folder afterwards, so that a temporary file left behind shows up.
 */
#include <orl/ORLAtomicFileHandle.h>
#include <orl/Path.h>

#include "support/FaultInjectingFileManager.h"
#include "support/FileStatus.h"
#include "support/TempDir.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace {

using orl::test::permissionsOf;

using orl::test::readFile;
using orl::test::TempDir;

std::vector<uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

// Hidden names are kept, since a leftover temporary file starts with a dot. readdir gives no fixed
// order, so the names are sorted before they are compared.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (auto *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.emplace_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A backing handle that fails chosen operations with a chosen errno.
class FailingHandle : public HostFileHandle {
  public:
    // An errno of 0 means that the step is not failed and goes on to the real handle.
    FailingHandle(int fd, int writeErrno, int syncErrno)
        : HostFileHandle(fd, true), _writeErrno(writeErrno), _syncErrno(syncErrno) {}
    // A failed write is reported by an exception, with errno set just before it. The handle under
    // test has to turn this into an error, whose code is checked against the same errno.
    void writeData(const std::vector<uint8_t> &data) override {
        if (_writeErrno) {
            errno = _writeErrno;
            throw orl::HostException(orl::kFileHandleOperationException, "write failed");
        }
        HostFileHandle::writeData(data);
    }
    // Unlike the write, a failed sync is reported through the return value and the optional error.
    bool synchronize(ErrorRef *error) override {
        if (_syncErrno) {
            if (error) *error = HostError::posix(_syncErrno, "fsync");
            return false;
        }
        return HostFileHandle::synchronize(error);
    }

  private:
    int _writeErrno, _syncErrno;
};

// The fault-injecting file manager, whose temporary files are written through FailingHandle.
class AtomicFaults : public orl::test::FaultInjectingFileManager {
  public:
    AtomicFaults(int writeErrno, int syncErrno) : _writeErrno(writeErrno), _syncErrno(syncErrno) {}
    std::shared_ptr<HostFileHandle> fileHandleForTemporaryFile(int fd) override {
        return std::make_shared<FailingHandle>(fd, _writeErrno, _syncErrno);
    }

  private:
    int _writeErrno, _syncErrno;
};
using Op = orl::test::FaultInjectingFileManager::Operation;

class AtomicFileHandleTest : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(AtomicFileHandleTest, TemporaryFileIsHiddenBesideTheDestinationWithMode0600) {
    std::string dest = dir.sub("Container.plist");
    ErrorRef error;
    auto handle = ORLAtomicFileHandle::fileHandleForWritingToURL(orl::URL::fileURLWithPath(dest), &error);
    ASSERT_TRUE(handle) << error->summary();
    // The temporary file has to share the destination's folder, since a rename can replace a file
    // in one step only within one file system.
    EXPECT_EQ(orl::path::deletingLastComponent(handle->tempFilePath()), dir.path());
    EXPECT_TRUE(std::regex_match(orl::path::lastComponent(handle->tempFilePath()),
                                 std::regex(R"(\.Container\.plist\.[A-Za-z0-9]{6})")))
        << handle->tempFilePath();
    EXPECT_EQ(permissionsOf(handle->tempFilePath()), 0600u);
    EXPECT_EQ(handle->destFilePath(), dest);
    EXPECT_EQ(handle->fileDescriptor(), -1);
    handle->closeFile();
}

TEST_F(AtomicFileHandleTest, CommitReplacesTheDestinationAndLeavesNoTemporaryFile) {
    std::string dest = dir.write("Container.plist", "old content");
    // The old file is given 0644 so that the 0600 found after the commit shows that the temporary
    // file's mode stays and the old one is not carried over.
    chmod(dest.c_str(), 0644);
    auto handle = ORLAtomicFileHandle::fileHandleForWritingAtPath(dest);
    ASSERT_TRUE(handle);
    ErrorRef error;
    ASSERT_TRUE(handle->writeData(bytes("new "), &error));
    handle->writeData(bytes("content"));
    EXPECT_EQ(readFile(dest), "old content") << "nothing reaches the destination before the commit";
    ASSERT_TRUE(handle->commitChangesAndReturnError(&error)) << error->summary();
    EXPECT_EQ(readFile(dest), "new content");
    EXPECT_EQ(permissionsOf(dest), 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"Container.plist"});
    EXPECT_TRUE(handle->tempFilePath().empty());
    EXPECT_THROW(handle->writeData(bytes("x")), orl::HostException) << "a committed handle is closed";
    EXPECT_FALSE(handle->commitChangesAndReturnError(&error));
    EXPECT_EQ(error->code(), EBADF);
}

TEST_F(AtomicFileHandleTest, CloseWithoutCommitDiscardsTheContent) {
    std::string dest = dir.write("f", "kept");
    auto handle = ORLAtomicFileHandle::fileHandleForWritingAtPath(dest);
    ASSERT_TRUE(handle);
    handle->writeData(bytes("discarded"));
    handle->closeFile();
    handle->closeFile();
    EXPECT_EQ(readFile(dest), "kept");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(AtomicFileHandleTest, MissingDirectoryFailsInTheFactoryWithTheTemplatePath) {
    std::string dest = dir.sub("missing/Container.plist");
    ErrorRef error;
    EXPECT_FALSE(ORLAtomicFileHandle::fileHandleForWritingToURL(orl::URL::fileURLWithPath(dest), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), ENOENT);
    EXPECT_EQ(error->localizedDescription(), std::string("mkstemp failed: ") + std::strerror(ENOENT));
    // mkstemp fails before it fills in the six X characters, so the error names the template and
    // not a real file.
    EXPECT_EQ(error->filePath(), dir.sub("missing/.Container.plist.XXXXXX"));
    EXPECT_EQ(error->userInfo().size(), 2u);
    EXPECT_FALSE(ORLAtomicFileHandle::fileHandleForWritingAtPath(dest));
}

TEST_F(AtomicFileHandleTest, OverlongTemplateFailsCleanly) {
    // The template adds a dot in front and a dot and six characters behind, so the name is 1108
    // characters long, well past the 255 bytes that Linux file systems commonly allow.
    std::string dest = dir.sub(std::string(1100, 'a'));
    ErrorRef error;
    EXPECT_FALSE(ORLAtomicFileHandle::fileHandleForWritingToURL(orl::URL::fileURLWithPath(dest), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ENAMETOOLONG);
}

TEST_F(AtomicFileHandleTest, FailedRenameDeletesTheTemporaryFileAndKeepsTheDestination) {
    // A regular file cannot be renamed over a non-empty directory.
    std::string dest = dir.mkdir("Container.plist");
    dir.write("Container.plist/inside", "x");
    auto handle = ORLAtomicFileHandle::fileHandleForWritingAtPath(dest);
    ASSERT_TRUE(handle);
    handle->writeData(bytes("data"));
    ErrorRef error;
    EXPECT_FALSE(handle->commitChangesAndReturnError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EISDIR);
    EXPECT_EQ(error->localizedDescription(), std::string("rename failed: ") + std::strerror(EISDIR));
    EXPECT_EQ(error->filePath(), dest);
    // The folder is listed before closeFile, so it is the failed commit itself that has removed
    // the temporary file.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"Container.plist"});
    EXPECT_EQ(readFile(dest + "/inside"), "x");
    handle->closeFile();
}

// One fault per row: the errno of the failing step is set and the others are 0.
struct InjectedFault {
    const char *name;
    int writeErrno, syncErrno, renameErrno;
    const char *message; // of the failing step
    bool failsInWrite;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InjectedFault. Without it a failing case would print the struct's raw bytes.
void PrintTo(const InjectedFault &fault, std::ostream *os) {
    *os << fault.name;
}

class AtomicFileFaultTest : public AtomicFileHandleTest,
                            public ::testing::WithParamInterface<InjectedFault> {};

TEST_P(AtomicFileFaultTest, FaultLeavesTheDestinationIntactAndNoTemporaryFile) {
    const auto &fault = GetParam();
    auto faults = std::make_shared<AtomicFaults>(fault.writeErrno, fault.syncErrno);
    // The rename is the file manager's work, so its fault is set there; the write and sync faults
    // already sit in the handle.
    if (fault.renameErrno) faults->failEveryCall(Op::ReplaceItem, fault.renameErrno);

    std::string dest = dir.write("Container.plist", "old");
    auto handle =
        ORLAtomicFileHandle::fileHandleForWritingToURL(orl::URL::fileURLWithPath(dest), faults, nullptr);
    ASSERT_TRUE(handle);
    std::string temp = handle->tempFilePath();
    ErrorRef error;
    bool wrote = handle->writeData(bytes("new"), &error);
    if (fault.failsInWrite) {
        ASSERT_FALSE(wrote);
        EXPECT_EQ(error->code(), fault.writeErrno);
        EXPECT_EQ(error->filePath(), temp);
    } else {
        ASSERT_TRUE(wrote);
        EXPECT_FALSE(handle->commitChangesAndReturnError(&error));
        // The sync comes before the rename, so its errno is looked at first. In the synchronize
        // row that gives EIO; in the rename row syncErrno is 0 and the expected code is EROFS.
        EXPECT_EQ(error->code(), fault.syncErrno ? fault.syncErrno : fault.renameErrno);
        EXPECT_EQ(handle->tempFilePath(), temp) << "set until a commit succeeds";
    }
    EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(error->localizedDescription(),
              std::string(fault.message) + ": " + std::strerror(static_cast<int>(error->code())));
    handle->closeFile();
    EXPECT_EQ(readFile(dest), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"Container.plist"});
}

// The row names become part of the test names, so they have to be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, AtomicFileFaultTest,
                         ::testing::Values(InjectedFault{"write", ENOSPC, 0, 0, "write failed", true},
                                           InjectedFault{"synchronize", 0, EIO, 0, "fsync failed", false},
                                           InjectedFault{"rename", 0, 0, EROFS, "rename failed", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AtomicFileHandleTest, DirectorySyncFailureIsReportedAfterTheRename) {
    auto faults = std::make_shared<orl::test::FaultInjectingFileManager>();
    faults->failEveryCall(Op::SynchronizeFolder, EIO);
    std::string dest = dir.write("Container.plist", "old");
    auto handle =
        ORLAtomicFileHandle::fileHandleForWritingToURL(orl::URL::fileURLWithPath(dest), faults, nullptr);
    ASSERT_TRUE(handle);
    handle->writeData(bytes("new"));
    ErrorRef error;
    // A false result here does not mean that the old content was kept: the file is already
    // replaced, and only the sync of its folder failed. The error therefore names the folder.
    EXPECT_FALSE(handle->commitChangesAndReturnError(&error));
    EXPECT_EQ(error->code(), EIO);
    EXPECT_EQ(error->filePath(), dir.path());
    EXPECT_EQ(readFile(dest), "new") << "the rename had already happened";
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"Container.plist"});
}

// The descriptor-bound form saves into the folder it was given, even when that folder's path is
// swapped for a link to another folder after the handle was made.
TEST_F(AtomicFileHandleTest, BoundHandleSavesIntoItsFolderWhateverItsPathNamesLater) {
    std::string folder = dir.mkdir("Container");
    std::string elsewhere = dir.mkdir("elsewhere");
    int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ErrorRef error;
    auto handle = ORLAtomicFileHandle::fileHandleForWritingAt(fd, "Container.plist",
                                                              folder + "/Container.plist", nullptr, &error);
    // The handle has to keep its own hold on the folder, since the caller's descriptor is closed
    // before anything is written.
    close(fd);
    ASSERT_TRUE(handle) << error->summary();
    ASSERT_EQ(rename(folder.c_str(), dir.sub("moved").c_str()), 0);
    // From here the old path leads to elsewhere, so a save that looked the folder up by its path
    // would land there.
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
    handle->writeData(bytes("saved"));
    ASSERT_TRUE(handle->commitChangesAndReturnError(&error)) << error->summary();
    EXPECT_EQ(readFile(dir.sub("moved/Container.plist")), "saved");
    EXPECT_EQ(entries(elsewhere), std::vector<std::string>{});
    EXPECT_EQ(entries(dir.sub("moved")), std::vector<std::string>{"Container.plist"});
}

TEST_F(AtomicFileHandleTest, BoundHandleRefusesANameWithASlash) {
    int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ErrorRef error;
    // The name has to be a single component: with a slash it would reach past the folder that the
    // descriptor names.
    EXPECT_FALSE(ORLAtomicFileHandle::fileHandleForWritingAt(fd, "a/b", dir.sub("a/b"), nullptr, &error));
    close(fd);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EINVAL);
}

} // namespace
