// Opening an existing container for writing, and the in-memory metadata setters.
#include <orl/Log.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLMutableContainer.h>

#include "support/ContainerFiles.h"
#include "support/FakeCodeIdentity.h"
#include "support/TempDir.h"
#include "support/TestMutableContainer.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

using orl::PlistDictionary;
using orl::PlistValue;
using orl::test::FakeCodeIdentity;
using orl::test::TempDir;
using orl::test::TestMutableContainer;

// Opens a container written in advance and checks what opening changes on disk, what the object
// reports and what stays in memory. SetUp() writes version 3 metadata under a temporary home;
// tests then alter modes, flags, links or the owner around the opening. Opening restores the
// owner's access to the container, its metadata file and its Data folder, but does not repair
// through a link put in place of the metadata file. The archive folder is only named at that
// point, and the metadata setters leave the file on disk as it was.
constexpr const char *kId = "com.example.App";

// Reads the mode of the path itself, not of a link's target, and masks off the file type: 040700
// becomes 0700. When lstat() fails, the failure is recorded and the zeroed struct gives 0.
mode_t permissions(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The archive folder's time stamp for `tv` ("yyyyMMdd'T'HHmmss.SS" in local time, without the zone).
std::string localStamp(const timeval &tv) {
    struct tm local {};
    localtime_r(&tv.tv_sec, &local);
    char buffer[32];
    size_t n = strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &local);
    char centis[24];
    // Hundredths are cut, not rounded: 129999 microseconds give ".12". Two fixed digits keep ".07"
    // below ".12" when stamps are compared as text.
    snprintf(centis, sizeof centis, ".%02ld", static_cast<long>(tv.tv_usec / 10000));
    return std::string(buffer, n) + centis;
}

// The inode flags of `path`, or -1 when they cannot be read.
int inodeFlags(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    const bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    return ok ? flags : -1;
}

// Reads the flags, adds one and writes them back, so those already set are kept. When the read
// fails, the write is not tried.
bool addInodeFlag(const std::string &path, int flag) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= flag;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

class MutableContainerOpening : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.mkdir("home");
        containerPath = orl::test::writeContainer(home, kId, PlistValue(orl::test::containerMetadata(3)));
    }
    TempDir tmp;
    std::string home, containerPath;
};

TEST_F(MutableContainerOpening, OpensWithAFreshArchiveFolderAndNoOwner) {
    ErrorRef error;
    auto c = ORLMutableContainer::containerAtPath(home, containerPath, nullptr, &error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_EQ(c->version(), 3u);
    EXPECT_FALSE(c->ownerCode());
    EXPECT_FALSE(c->isNewlyCreatedContainer());
    ASSERT_TRUE(c->backupURL());
    EXPECT_EQ(c->backupURL()->deletingLastPathComponent().path(), containerPath + "/OldData");
    EXPECT_EQ(access((containerPath + "/OldData").c_str(), F_OK), -1)
        << "the folder is made by the first archive";
    EXPECT_EQ(c->containerIdentifier(), kId);

    // The slash of the signing identifier becomes a dash in the container identifier. Without an
    // owner, as above, the identifier comes from the container's path.
    auto owner = std::make_shared<FakeCodeIdentity>("com.example/Owner", true);
    auto owned = ORLMutableContainer::containerAtPath(home, containerPath, owner, &error);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->ownerCode(), owner);
    EXPECT_EQ(owned->containerIdentifier(), "com.example-Owner");
    EXPECT_NE(owned->backupURL(), c->backupURL()) << "each object archives into its own folder";
}

TEST_F(MutableContainerOpening, ArchiveFolderIsStampedWithTheTimeOfOpening) {
    // The two readings bracket the opening. The stamp may equal either end, since opening can take
    // less than a hundredth of a second.
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    auto c = ORLMutableContainer::containerAtPath(home, containerPath, nullptr);
    gettimeofday(&after, nullptr);
    ASSERT_TRUE(c);
    // The name is asked for well after the opening: it still tells the opening's time.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_TRUE(c->backupURL());
    const std::string name = c->backupURL()->lastPathComponent();
    // Cut to the length of a stamp, so that anything after it in the name is left out. Fields of
    // fixed width, largest unit first, let text order stand for time order. After the wait of 120
    // ms, a stamp taken only now would be about 12 hundredths late and exceed the upper bound.
    const std::string stamp = name.substr(0, localStamp(before).size());
    EXPECT_GE(stamp, localStamp(before)) << name;
    EXPECT_LE(stamp, localStamp(after)) << name;
    EXPECT_EQ(c->backupURL(), c->backupURL()) << "the name is made once";
}

TEST_F(MutableContainerOpening, ReadSideInitializersPassThroughTheWritableOpening) {
    // Locked-out container, metadata file and data directory are repaired on the way.
    chmod((containerPath + "/Data").c_str(), 0500);
    // Without the owner's write access an unprivileged process could not rewrite this file, nor
    // add entries to the two folders set to 0500.
    chmod((containerPath + "/Container.plist").c_str(), 0400);
    chmod(containerPath.c_str(), 0500);
    orl::log::ScopedCapture capture;
    ErrorRef error;
    auto c = TestMutableContainer::openThroughReadSide(std::make_shared<FakeCodeIdentity>(kId, true), home,
                                                       &error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_TRUE(c->backupURL());
    EXPECT_EQ(permissions(containerPath), 0700u);
    EXPECT_EQ(permissions(containerPath + "/Container.plist"), 0600u);
    EXPECT_EQ(permissions(containerPath + "/Data"), 0700u);
    // The logged modes are octal and include the file type: 40500 is a directory (40000) with mode
    // 0500.
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Info, "restored permissions (40500 -> 40700) on " +
                                                                   containerPath + "/Data"));
}

// The metadata file is repaired after the read side has looked at it, by what the read saw: a
// file that reads fine but lacks the owner's access, or carries a flag, is still repaired.
TEST_F(MutableContainerOpening, ReadableMetadataIsRepairedByWhatTheReadSaw) {
    const std::string metadata = containerPath + "/Container.plist";
    struct Case {
        const char *name;
        mode_t mode;
        int flag;
    };
    for (const Case &c :
         {Case{"read-only", 0400, 0}, Case{"write-only", 0200, 0}, Case{"owner-executable", 0700, 0},
          Case{"immutable", 0600, FS_IMMUTABLE_FL}, Case{"append-only", 0600, FS_APPEND_FL}}) {
        SCOPED_TRACE(c.name);
        // The mode is set before the flag, since Linux refuses chmod() on an immutable or
        // append-only file.
        ASSERT_EQ(chmod(metadata.c_str(), c.mode), 0);
        // Setting such a flag needs privilege and a file system that supports it. Where it fails,
        // the case is reported and left, since the checks below would then say nothing about
        // flags.
        if (c.flag && !addInodeFlag(metadata, c.flag)) {
            ADD_FAILURE() << "cannot set inode flag " << c.flag << " on " << metadata << ": errno " << errno;
            continue;
        }
        ErrorRef error;
        auto opened = ORLMutableContainer::containerAtPath(home, containerPath, nullptr, &error);
        ASSERT_TRUE(opened) << error->summary();
        EXPECT_EQ(opened->version(), 3u);
        // A file with a flag keeps its mode until a repair after the flag is gone sets it.
        EXPECT_EQ(permissions(metadata), c.flag ? c.mode : 0600u);
        // A failed read gives -1, which has all bits set, so it fails this check too instead of
        // passing for a file without flags.
        EXPECT_EQ(inodeFlags(metadata) & (FS_IMMUTABLE_FL | FS_APPEND_FL), 0);
        // The second opening leaves the file at 0600 with neither flag, which is also the state
        // the next case starts from.
        ASSERT_TRUE(ORLMutableContainer::containerAtPath(home, containerPath));
        EXPECT_EQ(permissions(metadata), 0600u);
    }
}

// A metadata file that the read side could not read is repaired and read again: the versioned
// metadata is opened, not the legacy "Identity" file beside it.
TEST_F(MutableContainerOpening, UnreadableMetadataIsRepairedAndReadAgain) {
    // Mode 0000 does not keep root from reading, so with full privileges the first read would
    // succeed and there would be no second one to test.
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    const std::string metadata = containerPath + "/Container.plist";
    // write() takes a path below the temporary folder, so that prefix and the slash after it are
    // cut from the absolute path.
    tmp.write(containerPath.substr(tmp.path().size() + 1) + "/Identity", "legacy requirement");
    ASSERT_EQ(chmod(metadata.c_str(), 0000), 0);
    orl::test::runDroppingPrivileges([&] {
        ErrorRef error;
        auto opened = ORLMutableContainer::containerAtPath(home, containerPath, nullptr, &error);
        ASSERT_TRUE(opened) << error->summary();
        EXPECT_EQ(opened->version(), 3u) << "the legacy file would give version 0";
        EXPECT_EQ(permissions(metadata), 0600u);
    });
}

TEST_F(MutableContainerOpening, RepairDoesNotFollowAPlantedLink) {
    // The mode lacks the owner's write access, so a repair that went through the link would turn
    // 0400 into 0600.
    const std::string outside = tmp.write("outside.plist", "x");
    chmod(outside.c_str(), 0400);
    const std::string metadata = containerPath + "/Container.plist";
    ASSERT_EQ(rename(metadata.c_str(), (containerPath + "/real.plist").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), metadata.c_str()), 0);
    ORLMutableContainer::containerAtPath(home, containerPath);
    EXPECT_EQ(permissions(outside), 0400u);
}

TEST_F(MutableContainerOpening, FailureIsTheReadSidesError) {
    // Two failures with different domains: a path where nothing exists gives a host error, an
    // empty path is refused as invalid input. The second call replaces the error left by the
    // first.
    ErrorRef error;
    EXPECT_FALSE(
        ORLMutableContainer::containerAtPath(home, home + "/Library/Containers/missing", nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain) << error->summary();
    EXPECT_FALSE(ORLMutableContainer::containerAtPath(home, "", nullptr, &error));
    EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode)) << error->summary();
}

TEST_F(MutableContainerOpening, MetadataSettersChangeOnlyMemory) {
    auto c = ORLMutableContainer::containerAtPath(home, containerPath);
    ASSERT_TRUE(c);
    const std::string before = orl::test::readFile(containerPath + "/Container.plist");

    c->setSandboxProfileData(orl::PlistData{1, 2, 3});
    EXPECT_EQ(c->sandboxProfileData(), (orl::PlistData{1, 2, 3}));
    // std::nullopt takes the key out of the metadata rather than storing an empty value; the
    // validation info below behaves the same.
    c->setSandboxProfileData(std::nullopt);
    EXPECT_FALSE(c->metadata().find(kORLContainerSandboxProfileDataKey));

    PlistDictionary info{{"Parameters", PlistValue(PlistDictionary{{"_HOME", PlistValue("/h")}})}};
    c->setSandboxProfileDataValidationInfo(info);
    EXPECT_EQ(c->sandboxProfileDataValidationInfo(), info);
    c->setSandboxProfileDataValidationInfo(std::nullopt);
    EXPECT_FALSE(c->metadata().find(kORLContainerSandboxProfileDataValidationInfoKey));

    auto acl = ORLContainerACL::containerACLWithCodeRequirement(
        std::make_shared<FakeCodeIdentity>("com.other", true)->designatedRequirement());
    c->setRequirementACL(acl);
    EXPECT_EQ(c->requirementACL(), acl);

    EXPECT_EQ(orl::test::readFile(containerPath + "/Container.plist"), before);
}

} // namespace
