/*
 * Exercises ORLContainerFileManager and restorePermissions against real files in a temporary
 * directory. The first fixture builds a home with a container in it and drives the manager through
 * denied copies, planted links and directory lookups; the second calls the repair directly. File
 * modes are set with full privileges, and where a denial matters the operation runs inside
 * runDroppingPrivileges, because root would pass the mode checks. Results are then read back from
 * modes, file contents, error objects and captured log lines. The automatic repair is a static
 * setting shared by the managers, so the first fixture switches it back on after each test.
 */
#include <orl/HostFileManager.h>
#include <orl/Log.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>

#include "support/FileStatus.h"
#include "support/TempDir.h"
#include "support/TestContainer.h"
#include "support/TreeSnapshot.h"
#include "support/Unprivileged.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::test::modeOf;

using orl::log::Level;
using orl::test::TempDir;
using orl::test::TestContainer;

// Sets or clears the immutable flag; false when this file system or process cannot.
bool setImmutable(const std::string &path, bool on) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO or a device. Read access is
    // enough, since the flags are changed by ioctl and not by writing.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    // The current flags are read first because FS_IOC_SETFLAGS replaces the whole set; writing
    // FS_IMMUTABLE_FL alone would drop the item's other flags. If the read fails, nothing is
    // written and the result is false.
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// Gives each test a container at home/Library/Containers/com.example.App with a Data folder, and a
// manager bound to it. The container's home is the temporary one, not the process's, so a result
// can be told apart from the host's own answer.
class ContainerFileManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.mkdir("home");
        containerPath = tmp.mkdir("home/Library/Containers/com.example.App");
        data = tmp.mkdir("home/Library/Containers/com.example.App/Data");
        container = TestContainer::withFields(home, std::nullopt, containerPath);
        fm = std::make_shared<ORLContainerFileManager>(container);
    }
    // The setting is static and outlives the fixture. A test that turns repair off would otherwise
    // make later tests in the same process fail, as they count on denied operations being
    // repaired.
    void TearDown() override { ORLContainerFileManager::setAutoFixPermissionsErrors(true); }

    // Declared first, so it is destroyed last: the manager and the container are gone before the
    // directory they point into.
    TempDir tmp;
    std::string home, containerPath, data;
    std::shared_ptr<TestContainer> container;
    std::shared_ptr<ORLContainerFileManager> fm;
};

// With repair off, a denied copy must fail, carry a description of the attempt and leave the file
// system as it was. Compare CopyIntoDeniedDirectoryIsRepairedAndRetried, where the same 0500
// folder ends up as 0700 and the copy succeeds.
TEST_F(ContainerFileManagerTest, DeniedCopyWithRepairOffIsAnnotatedAndChangesNothing) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    std::string src = tmp.write("home/Library/Containers/com.example.App/Data/src", "content");
    std::string locked = tmp.mkdir("home/Library/Containers/com.example.App/Data/locked");
    // 0500 lets the owner list and enter the folder but not create dst in it, so the copy is
    // denied at its destination while the source stays readable.
    chmod(locked.c_str(), 0500);
    ORLContainerFileManager::setAutoFixPermissionsErrors(false);
    orl::test::runDroppingPrivileges([&] {
        orl::log::ScopedCapture capture;
        ErrorRef error;
        EXPECT_FALSE(fm->copyItem(src, locked + "/dst", &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(ORLContainerErrorsIsPermissionsError(error)) << error->summary();
        EXPECT_EQ(error->boolForKey(kORLContainerErrorsHasPermissionsDataKey), true);
        auto description = *error->localizedDescription();
        // The annotation names the operation, then the path read and the path written, one per
        // line. The container's home prefix is shortened to a tilde: home + "/Library/..." shows
        // as "~/Library/...", so the comparison does not depend on where the temporary directory
        // lies.
        EXPECT_NE(description.find("\n\ncopyItem\nRD/SRC: ~/Library/Containers/com.example.App/Data/src\n"),
                  std::string::npos)
            << description;
        EXPECT_NE(description.find("WR/DST: ~/Library/Containers/com.example.App/Data/locked/dst\n"),
                  std::string::npos);
        EXPECT_FALSE(capture.sink().containsFragment("restored permissions"));
    });
    // Checked apart from the missing log line: the mode itself must still be 0500, which rules out
    // a repair that happened silently.
    EXPECT_EQ(modeOf(locked) & 07777, 0500u);
    EXPECT_NE(access((locked + "/dst").c_str(), F_OK), 0);
}

// The caller sees one successful copy: the denial, the repair and the second attempt all happen
// inside copyItem, and the first error must not leak out through the error argument.
TEST_F(ContainerFileManagerTest, CopyIntoDeniedDirectoryIsRepairedAndRetried) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    std::string src = tmp.write("src", "content");
    const std::string locked = tmp.mkdir("home/Library/Containers/com.example.App/Data/locked");
    // The directory to repair need not be the destination's direct parent. In the second case Data
    // is untouched and the denial comes from the container directory two levels above dst.
    struct Case {
        std::string directory; // the directory whose owner bits deny the copy
        mode_t mode;
        std::string destination;
    };
    const Case cases[] = {
        {locked, 0500, locked + "/dst"},      // no write permission
        {containerPath, 0600, data + "/dst"}, // the container directory itself denies search
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination);
        chmod(c.directory.c_str(), c.mode);
        orl::test::runDroppingPrivileges([&] {
            orl::log::ScopedCapture capture;
            ErrorRef error;
            EXPECT_TRUE(fm->copyItem(src, c.destination, &error)) << (error ? error->summary() : "");
            EXPECT_FALSE(error) << "a success reports no error";
            // The logged modes are octal and include the file type: a directory is 40000, so mode
            // 0500 is printed as 40500 and becomes 40700.
            EXPECT_TRUE(capture.sink().contains(
                Level::Info,
                fmt::format("restored permissions (40{:o} -> 40700) on {}", c.mode, c.directory)));
        });
        EXPECT_EQ(modeOf(c.directory) & 07777, 0700u);
        EXPECT_EQ(orl::test::readFile(c.destination), "content");
    }
}

// Failures that have nothing to do with access must come through with the host's domain and code,
// without permission data, and without a repair attempt showing up in the log.
TEST_F(ContainerFileManagerTest, NonPermissionFailuresPassUnchangedWithoutRepair) {
    orl::log::ScopedCapture capture;
    ErrorRef error;
    EXPECT_FALSE(fm->attributesOfItem(data + "/missing", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
    EXPECT_EQ(error->code(), 4);
    EXPECT_FALSE(error->boolForKey(kORLContainerErrorsHasPermissionsDataKey));
    EXPECT_TRUE(capture.sink().entries().empty());

    std::string existing = tmp.write("home/Library/Containers/com.example.App/Data/existing", "x");
    // The error variable still holds the 4 from the lookup above, so seeing 516 also shows that a
    // new failure replaces an earlier error.
    EXPECT_FALSE(fm->createSymbolicLink(existing, "target", &error));
    EXPECT_EQ(error->code(), 516);
}

TEST_F(ContainerFileManagerTest, UserDomainLookupsAnswerForTheContainersHome) {
    std::string processHome = orl::processHomeDirectory();
    // Precondition for the rest: if both homes were the same, a lookup that ignored the container
    // would pass unnoticed.
    ASSERT_NE(processHome, home);
    auto caches = fm->urlForDirectory(orl::kCachesDirectory, orl::kUserDomainMask, std::nullopt, false);
    ASSERT_TRUE(caches);
    EXPECT_EQ(caches->path(), home + "/Library/Caches");
    // Another domain bit is added to the user's. The container's own directory must come first in
    // the list, whatever the other domain contributes after it.
    auto list = fm->urlsForDirectory(orl::kCachesDirectory, orl::kUserDomainMask | 2);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().path(), home + "/Library/Caches");

    // The same home as the process's: the host's answer.
    auto sameHome = TestContainer::withFields(processHome, std::nullopt, containerPath);
    ORLContainerFileManager same(sameHome);
    EXPECT_EQ(same.urlForDirectory(orl::kCachesDirectory, orl::kUserDomainMask, std::nullopt, false),
              HostFileManager::defaultManager()->urlForDirectory(orl::kCachesDirectory, orl::kUserDomainMask,
                                                                 std::nullopt, false));
    // No container, or a container without a home: absent, and no error.
    ORLContainerFileManager plain;
    // An absent result here is an answer and not a failure, so callers cannot rely on the error
    // being set whenever the URL is missing.
    ErrorRef error;
    EXPECT_FALSE(
        plain.urlForDirectory(orl::kCachesDirectory, orl::kUserDomainMask, std::nullopt, false, &error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(plain.urlsForDirectory(orl::kCachesDirectory, orl::kUserDomainMask).empty());
    ORLContainerFileManager homeless(TestContainer::withFields(std::nullopt, std::nullopt, containerPath));
    EXPECT_FALSE(homeless.urlForDirectory(orl::kCachesDirectory, orl::kUserDomainMask, std::nullopt, false));
}

// The last argument asks for creation, but once the path is moved to the container's home the
// manager only returns it. A caller that needs the folder has to make it.
TEST_F(ContainerFileManagerTest, RebasedDirectoryIsNotCreated) {
    auto support =
        fm->urlForDirectory(orl::kApplicationSupportDirectory, orl::kUserDomainMask, std::nullopt, true);
    ASSERT_TRUE(support);
    EXPECT_EQ(support->path(), home + "/Library/Application Support");
    EXPECT_NE(access(support->path().c_str(), F_OK), 0);
}

class RestorePermissionsTest : public ::testing::Test {
  protected:
    TempDir tmp;
};

// Owner bits are set to read and write exactly, not merely added to: 0755 becomes 0655, so the
// owner loses execute while group and other keep 5. A second call finds the owner digit already 6
// and returns false, which tells a caller that retrying is pointless.
TEST_F(RestorePermissionsTest, OwnerBitsBecomeExactlyReadWrite) {
    std::string file = tmp.write("f", "x");
    chmod(file.c_str(), 0755);
    orl::log::ScopedCapture capture;
    EXPECT_TRUE(restorePermissions(file));
    EXPECT_EQ(modeOf(file) & 07777, 0655u);
    EXPECT_TRUE(capture.sink().contains(Level::Info, "restored permissions (100755 -> 100655) on " + file));
    EXPECT_FALSE(restorePermissions(file)) << "nothing left to change";
}

// For a directory the owner digit becomes 7, since search is needed as well. 01457 becomes 01757:
// only the 4 changes, and the sticky bit, group 5 and other 7 stay.
TEST_F(RestorePermissionsTest, KeepsGroupOtherAndSpecialBits) {
    std::string dir = tmp.mkdir("d");
    chmod(dir.c_str(), 01457);
    EXPECT_TRUE(restorePermissions(dir));
    EXPECT_EQ(modeOf(dir) & 07777, 01757u);
}

// For the first path the nearest existing ancestor is "/", which must be left as it is. The empty
// path and "/" itself also return false, and none of the three calls logs anything.
TEST_F(RestorePermissionsTest, MissingPathUpToTheRootChangesNothing) {
    orl::log::ScopedCapture capture;
    EXPECT_FALSE(restorePermissions("/orl-no-such-dir/a/b/c"));
    EXPECT_FALSE(restorePermissions(""));
    EXPECT_FALSE(restorePermissions("/"));
    EXPECT_TRUE(capture.sink().entries().empty());
}

// Two levels are missing, so the repair lands on d, the closest folder that exists: 0500 becomes
// 0700. This is what lets a denied creation succeed on its retry, as the item to be created is not
// there yet.
TEST_F(RestorePermissionsTest, MissingItemRepairsItsNearestExistingAncestor) {
    std::string dir = tmp.mkdir("d");
    chmod(dir.c_str(), 0500);
    EXPECT_TRUE(restorePermissions(dir + "/missing/deeper"));
    EXPECT_EQ(modeOf(dir) & 07777, 0700u);
}

// With d at 0600 the file's own mode cannot even be read, so the order is forced: d goes to 0700
// first, then the file goes from 0755 to 0655. One call does both, and the log must show exactly
// these two entries in that order.
TEST_F(RestorePermissionsTest, DirectoryDenyingSearchIsRepairedFirst) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    std::string dir = tmp.mkdir("d");
    std::string file = tmp.write("d/f", "x");
    chmod(file.c_str(), 0755);
    chmod(dir.c_str(), 0600);
    orl::test::runDroppingPrivileges([&] {
        orl::log::ScopedCapture capture;
        EXPECT_TRUE(restorePermissions(file));
        auto entries = capture.sink().entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].message, "restored permissions (40600 -> 40700) on " + dir);
        EXPECT_EQ(entries[1].message, "restored permissions (100755 -> 100655) on " + file);
    });
    EXPECT_EQ(modeOf(dir) & 07777, 0700u);
    EXPECT_EQ(modeOf(file) & 07777, 0655u);
}

TEST_F(RestorePermissionsTest, ImmutableItemHasItsFlagClearedThenItsModeSet) {
    std::string file = tmp.write("f", "x");
    // The mode has to be set before the flag, because chmod on an immutable file fails with EPERM.
    chmod(file.c_str(), 0755);
    if (!setImmutable(file, true)) GTEST_SKIP() << "cannot set the immutable flag here";
    orl::log::ScopedCapture capture;
    // One call does not finish the job. The first has its chmod refused, clears the flag and
    // returns true with the mode still 0755; the second finds the file changeable and sets 0655. A
    // true result therefore means that something changed, not that access is fully restored.
    EXPECT_TRUE(restorePermissions(file));
    EXPECT_TRUE(capture.sink().contains(Level::Error, fmt::format("chmod() for {} failed: {}", file, EPERM)));
    EXPECT_TRUE(capture.sink().contains(Level::Info, "replaced file flags from: 0x2 to: 0x0 for: " + file));
    EXPECT_EQ(modeOf(file) & 07777, 0755u);
    EXPECT_TRUE(restorePermissions(file));
    EXPECT_EQ(modeOf(file) & 07777, 0655u);
}

// The target is at 0755, which a direct call would turn into 0655. Its unchanged mode shows that
// the link was not followed.
TEST_F(RestorePermissionsTest, SymbolicLinksAreNeverFollowed) {
    std::string outside = tmp.write("outside/file", "x");
    chmod(outside.c_str(), 0755);
    std::string link = tmp.sub("link");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_FALSE(restorePermissions(link));
    EXPECT_EQ(modeOf(outside) & 07777, 0755u);
}

// A link in the middle of the path is never followed either, whether it leads to a file or to a
// folder, and whether the item behind it exists.
TEST_F(RestorePermissionsTest, LinkOnTheWayStopsTheRepair) {
    // Both items behind the link would be changed if they were reached: the file from 0755 to
    // 0655, the folder from 0500 to 0700. For the missing item the folder is the tempting
    // ancestor, so the two calls cover both ways of going through the link.
    std::string realHome = tmp.mkdir("real");
    std::string file = tmp.write("real/f", "x");
    chmod(file.c_str(), 0755);
    chmod(realHome.c_str(), 0500);
    std::string data = tmp.mkdir("c/Data");
    ASSERT_EQ(symlink(realHome.c_str(), (data + "/s").c_str()), 0);
    orl::log::ScopedCapture capture;
    EXPECT_FALSE(restorePermissions(data + "/s/f"));
    EXPECT_FALSE(restorePermissions(data + "/s/missing"));
    EXPECT_EQ(modeOf(file) & 07777, 0755u);
    EXPECT_EQ(modeOf(realHome) & 07777, 0500u);
    EXPECT_TRUE(capture.sink().entries().empty());
    // Gives back write access so that an ordinary user can delete the file inside when the
    // temporary directory is removed.
    chmod(realHome.c_str(), 0700);
}

// A dangling final link counts as missing: its folder (which may deny the link's removal) is
// repaired, and the link itself is left as it is.
TEST_F(RestorePermissionsTest, DanglingLinkRepairsItsFolder) {
    std::string dir = tmp.mkdir("d");
    std::string link = dir + "/l";
    ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
    chmod(dir.c_str(), 0500);
    EXPECT_TRUE(restorePermissions(link));
    EXPECT_EQ(modeOf(dir) & 07777, 0700u);
    // This needs modeOf to report on the link itself; its target does not exist.
    EXPECT_TRUE(S_ISLNK(modeOf(link)));
    // A link that leads somewhere is still left alone, and so is its folder.
    std::string target = tmp.write("target", "x");
    std::string other = tmp.mkdir("e");
    ASSERT_EQ(symlink(target.c_str(), (other + "/l").c_str()), 0);
    chmod(other.c_str(), 0500);
    EXPECT_FALSE(restorePermissions(other + "/l"));
    EXPECT_EQ(modeOf(other) & 07777, 0500u);
    chmod(other.c_str(), 0700);
}

// Both names share one inode, so a chmod through f would also change g, which may lie somewhere
// the caller did not mean to touch. With a second name present the repair returns false and 0755
// stays.
TEST_F(RestorePermissionsTest, HardLinkedFilesAreLeftAlone) {
    std::string file = tmp.write("f", "x");
    chmod(file.c_str(), 0755);
    ASSERT_EQ(link(file.c_str(), tmp.sub("g").c_str()), 0);
    EXPECT_FALSE(restorePermissions(file));
    EXPECT_EQ(modeOf(file) & 07777, 0755u);
}

TEST_F(ContainerFileManagerTest, RepairThroughAPlantedLinkStaysInsideTheContainer) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    // The application plants a link to a folder outside its container, then the library is asked
    // to create something behind it.
    std::string outside = tmp.mkdir("outside");
    // Had the repair followed the link, this folder would end at 0700 and sub would be created in
    // it. Staying at 0500 is the evidence that neither happened.
    chmod(outside.c_str(), 0500);
    ASSERT_EQ(symlink(outside.c_str(), (data + "/planted").c_str()), 0);
    orl::test::runDroppingPrivileges([&] {
        ErrorRef error;
        EXPECT_FALSE(fm->createDirectory(data + "/planted/sub", false, std::nullopt, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(ORLContainerErrorsIsPermissionsError(error));
    });
    EXPECT_EQ(modeOf(outside) & 07777, 0500u) << "the folder outside the container keeps its mode";
}

// Every operation on a path inside the container resolves it beneath the container directory: a
// planted link that leads out is refused with EXDEV and nothing outside changes; a link that stays
// inside is followed as the walk resolves it; the final component is never followed.
TEST_F(ContainerFileManagerTest, OperationsThroughAPlantedLinkOutAreRefused) {
    std::string outside = tmp.mkdir("outside");
    tmp.write("outside/victim", "outside");
    // Deliberately different from the 0600 that the attributes case asks for, so a setAttributes
    // that got through would really alter the file.
    chmod((outside + "/victim").c_str(), 0644);
    ASSERT_EQ(symlink(outside.c_str(), (data + "/planted").c_str()), 0);
    tmp.write("home/Library/Containers/com.example.App/Data/file", "data");
    // The trailing slash makes the link a component on the way in each case, never the final one,
    // which would be acted on itself.
    const std::string via = data + "/planted/";
    auto before = orl::test::snapshotTree(outside);
    orl::FileAttributes mode0600;
    mode0600.posixPermissions = 0600;
    // Wraps operations with different return types in one signature; those returning an optional
    // are reduced to whether they have a value. A single loop can then demand the same domain,
    // code and untouched tree from each.
    struct Case {
        const char *name;
        std::function<bool(ErrorRef *)> run;
    };
    const Case cases[] = {
        {"remove", [&](ErrorRef *e) { return fm->removeItem(via + "victim", e); }},
        {"move out", [&](ErrorRef *e) { return fm->moveItem(via + "victim", data + "/moved", e); }},
        {"move in", [&](ErrorRef *e) { return fm->moveItem(data + "/file", via + "moved", e); }},
        {"copy in", [&](ErrorRef *e) { return fm->copyItem(data + "/file", via + "copy", e); }},
        {"copy out", [&](ErrorRef *e) { return fm->copyItem(via + "victim", data + "/copy", e); }},
        {"link", [&](ErrorRef *e) { return fm->linkItem(data + "/file", via + "hard", e); }},
        {"folder", [&](ErrorRef *e) { return fm->createDirectory(via + "new/sub", true, std::nullopt, e); }},
        {"symlink", [&](ErrorRef *e) { return fm->createSymbolicLink(via + "l", "x", e); }},
        {"attributes", [&](ErrorRef *e) { return fm->setAttributes(via + "victim", mode0600, e); }},
        {"read attributes", [&](ErrorRef *e) { return fm->attributesOfItem(via + "victim", e).has_value(); }},
        {"read link", [&](ErrorRef *e) { return fm->destinationOfSymbolicLink(via + "l", e).has_value(); }},
    };
    // The cases share one tree and rely on the earlier ones being refused: data/file must survive
    // "move in" to serve the copy and link cases, and "read link" names an l that was never made.
    // Its error is still EXDEV and not a missing file, as the refusal comes at the planted link.
    for (const auto &c : cases) {
        ErrorRef error;
        EXPECT_FALSE(c.run(&error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain) << c.name;
        EXPECT_EQ(error->code(), EXDEV) << c.name;
        EXPECT_EQ(orl::test::snapshotTree(outside), before) << c.name;
    }
    // Refusing the source must not leave a partial or empty destination inside the container.
    EXPECT_FALSE(access((data + "/moved").c_str(), F_OK) == 0 || access((data + "/copy").c_str(), F_OK) == 0);
}

TEST_F(ContainerFileManagerTest, LinksInsideAreFollowedAndTheFinalOneIsActedOnItself) {
    std::string real = tmp.mkdir("home/Library/Containers/com.example.App/Data/real");
    tmp.write("home/Library/Containers/com.example.App/Data/real/x", "x");
    // The link is relative, so it resolves from Data to Data/real and stays beneath the container.
    // That is what separates it from the planted links that are refused.
    ASSERT_EQ(symlink("real", (data + "/inner").c_str()), 0);
    ErrorRef error;
    ASSERT_TRUE(fm->createDirectory(data + "/inner/made/deeper", true, std::nullopt, &error))
        << error->summary();
    EXPECT_TRUE(S_ISDIR(modeOf(real + "/made/deeper")));
    ASSERT_TRUE(fm->moveItem(data + "/inner/x", data + "/inner/y", &error)) << error->summary();
    EXPECT_EQ(orl::test::readFile(real + "/y"), "x");
    // The same link that was followed on the way to x is now the last component, so type,
    // destination and removal concern the link and not the folder real.
    auto type = fm->typeOfItem(data + "/inner", &error);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, orl::FileType::SymbolicLink);
    EXPECT_EQ(fm->destinationOfSymbolicLink(data + "/inner", &error), std::optional<std::string>("real"));
    ASSERT_TRUE(fm->removeItem(data + "/inner", &error)) << error->summary();
    EXPECT_TRUE(S_ISDIR(modeOf(real))) << "removing the link leaves its target";
    EXPECT_EQ(orl::test::readFile(real + "/y"), "x");
    // A missing item is the host's 4, a missing folder on the way too.
    EXPECT_FALSE(fm->removeItem(data + "/nothing/here", &error));
    EXPECT_EQ(error->code(), orl::kHostErrorFileNoSuchFile) << error->summary();
}

} // namespace
