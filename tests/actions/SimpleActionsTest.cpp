// The unlink, mkdir, backup-exclude and stop-backup-exclude actions.
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerErrors.h>

#include "hostfs/BackupExclusion.h"
#include "support/ActionFixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

namespace {

using orl::test::readFile;

class SimpleActionsTest : public orl::test::ActionFixture {};

TEST_F(SimpleActionsTest, UnlinkArchivesAFileOfTheDataDirectory) {
    // Written once, before the loop: the first round archives the file, and the second unlinks an
    // item already gone, without an error slot. Both must succeed.
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Caches/x", "cached");
    for (bool withError : {true, false}) {
        ErrorRef error;
        EXPECT_TRUE(
            perform(ORLContainerAction::actionUnlink("~/Library/Caches/x"), withError ? &error : nullptr));
        EXPECT_FALSE(error);
        EXPECT_FALSE(exists(data + "/Library/Caches/x"));
        if (withError) EXPECT_EQ(readFile(archived("Library/Caches/x")), "cached");
    }
}

TEST_F(SimpleActionsTest, UnlinkOfAMissingItemMakesTheParentAndArchivesNothing) {
    ErrorRef error;
    // The missing item is no error, yet its parent folder is made on the way.
    EXPECT_TRUE(perform(ORLContainerAction::actionUnlink("~/Library/Caches/x"), &error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(isFolder(data + "/Library/Caches"));
    // With nothing archived, not even the backup folder may appear.
    EXPECT_FALSE(exists(container->backupURL()->path()));
}

TEST_F(SimpleActionsTest, UnlinkRemovesALinkAndLeavesItsTarget) {
    const std::string target = tmp.write("home/Documents/kept.txt", "kept");
    // The target lies in the real home, so following the link would delete a file outside the
    // container.
    ASSERT_EQ(symlink(target.c_str(), (data + "/link").c_str()), 0);
    EXPECT_TRUE(perform(ORLContainerAction::actionUnlink("link")));
    EXPECT_FALSE(exists(data + "/link"));
    EXPECT_EQ(readFile(target), "kept");
}

TEST_F(SimpleActionsTest, UnlinkOfRealHomeIsNotRebasedInAnyCase) {
    for (const char *spec :
         {"${realhome}/Library/Caches/x", "${REALHOME}/Library/Caches/x", "${RealHome}/Library/Caches/x"}) {
        // Both files are written anew for each spelling, since the real one is deleted each round.
        // The contained twin has the same relative path and would vanish instead if ${realhome}
        // were mapped to the data directory.
        tmp.write("home/Library/Caches/x", "real");
        tmp.write("home/Library/Containers/com.example.App/Data/Library/Caches/x", "contained");
        ErrorRef error;
        EXPECT_TRUE(perform(ORLContainerAction::actionUnlink(spec), &error)) << spec;
        EXPECT_FALSE(exists(home + "/Library/Caches/x")) << spec; // not archivable: deleted
        EXPECT_EQ(readFile(data + "/Library/Caches/x"), "contained") << spec;
    }
}

TEST_F(SimpleActionsTest, UnlinkOutsideTheHomeDirectoryFailsAndLeavesTheItem) {
    const std::string outside = tmp.write("elsewhere/x", "stays");
    // The second round passes no error slot: the action must still report failure and keep the
    // file.
    for (bool withError : {true, false}) {
        ErrorRef error;
        EXPECT_FALSE(perform(ORLContainerAction::actionUnlink(outside), withError ? &error : nullptr));
        if (withError) {
            ASSERT_TRUE(error);
            // The refusal is reported as a failed backup, and the item is kept rather than
            // deleted.
            EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorBackupFailed))
                << error->summary();
        }
        EXPECT_EQ(readFile(outside), "stays");
    }
}

TEST_F(SimpleActionsTest, UnlinkReportsAnUnusableSpecification) {
    ErrorRef error;
    EXPECT_FALSE(perform(ORLContainerAction::actionUnlink("${nosuch}/x"), &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorInvalidPathSpecification));
    EXPECT_EQ(error->localizedDescription(), "unknown variable ${nosuch}");
}

TEST_F(SimpleActionsTest, MkdirMakesMissingFoldersAndKeepsAnExistingOne) {
    EXPECT_TRUE(perform(ORLContainerAction::actionMakeDirectory("a/b/c")));
    EXPECT_TRUE(isFolder(data + "/a/b/c"));
    // A file inside shows whether the second call kept the folder or replaced it with an empty
    // one.
    tmp.write("home/Library/Containers/com.example.App/Data/a/b/c/file", "kept");
    ErrorRef error;
    EXPECT_TRUE(perform(ORLContainerAction::actionMakeDirectory("a/b/c"), &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(readFile(data + "/a/b/c/file"), "kept");
    // Neither call replaced anything, so no backup may exist.
    EXPECT_FALSE(exists(container->backupURL()->path()));
}

TEST_F(SimpleActionsTest, MkdirArchivesAFileInsideTheDataDirectoryButNotOutside) {
    tmp.write("home/Library/Containers/com.example.App/Data/Library/x", "in the way");
    EXPECT_TRUE(perform(ORLContainerAction::actionMakeDirectory("~/Library/x")));
    EXPECT_TRUE(isFolder(data + "/Library/x"));
    EXPECT_EQ(readFile(archived("Library/x")), "in the way");

    const std::string real = tmp.write("home/Library/x", "real");
    // Outside the data directory the file is neither archived nor replaced: the action reports
    // success and makes no folder.
    EXPECT_TRUE(perform(ORLContainerAction::actionMakeDirectory("${realhome}/Library/x")));
    EXPECT_EQ(readFile(real), "real");
}

TEST_F(SimpleActionsTest, MkdirReplacesALinkAtThePathButFollowsOneOnTheWay) {
    const std::string elsewhere = tmp.mkdir("home/Library/Containers/com.example.App/Data/real");
    // The link stays inside the data directory, so mkdir may pass through it on the way to inner.
    ASSERT_EQ(symlink("real", (data + "/via").c_str()), 0);
    EXPECT_TRUE(perform(ORLContainerAction::actionMakeDirectory("via/inner")));
    EXPECT_TRUE(isFolder(elsewhere + "/inner"));
    EXPECT_TRUE(isLink(data + "/via"));
    // Here the link is the last component and gives way to a real folder; the folder it pointed to
    // keeps its content.
    EXPECT_TRUE(perform(ORLContainerAction::actionMakeDirectory("via")));
    EXPECT_TRUE(isFolder(data + "/via"));
    EXPECT_TRUE(isFolder(elsewhere + "/inner"));
}

// Whether the item carries the nodump flag, and its exclusion attribute's value.
struct Marks {
    bool nodump = false;
    std::string attribute;
};
// Reads the marks of the item itself, never of a link's target: O_NOFOLLOW makes open fail on a
// link, and lgetxattr reads the link. A failed read leaves the defaults, so an unreadable mark
// looks the same as none.
Marks marksOf(const std::string &path) {
    Marks m;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) m.nodump = flags & FS_NODUMP_FL;
    if (fd >= 0) close(fd);
    char value[64];
    // The value has no terminating zero, so its length comes from n. One longer than the 64 bytes
    // fails with n = -1 and counts as absent.
    ssize_t n = lgetxattr(path.c_str(), orl::kBackupExclusionAttribute, value, sizeof value);
    if (n >= 0) m.attribute.assign(value, n);
    return m;
}

TEST_F(SimpleActionsTest, BackupExcludeMarksTheItemAndStopRemovesTheMarks) {
    EXPECT_TRUE(perform(ORLContainerAction::actionMakeDirectory("Library/Caches")));
    ErrorRef error;
    EXPECT_TRUE(perform(ORLContainerAction::actionBackupExclude("Library/Caches"), &error));
    EXPECT_FALSE(error);
    Marks marked = marksOf(data + "/Library/Caches");
    // The action is expected to succeed even where the file system cannot store marks, so the skip
    // comes after it. It needs both marks to be missing; with just one of them the checks below
    // fail.
    if (!marked.nodump && marked.attribute.empty()) GTEST_SKIP() << "the file system keeps neither mark";
    EXPECT_TRUE(marked.nodump);
    EXPECT_EQ(marked.attribute, "false");

    EXPECT_TRUE(perform(ORLContainerAction::actionStopBackupExclude("Library/Caches"), &error));
    Marks cleared = marksOf(data + "/Library/Caches");
    EXPECT_FALSE(cleared.nodump);
    EXPECT_EQ(cleared.attribute, "");
    EXPECT_TRUE(
        perform(ORLContainerAction::actionStopBackupExclude("Library/Caches"))); // nothing left to clear
}

TEST_F(SimpleActionsTest, BackupExcludeOfAMissingItemSucceedsAndMakesTheParent) {
    ErrorRef error;
    EXPECT_TRUE(perform(ORLContainerAction::actionBackupExclude("Library/Caches/missing"), &error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(isFolder(data + "/Library/Caches"));
    // Excluding must not create the item.
    EXPECT_FALSE(exists(data + "/Library/Caches/missing"));
}

TEST_F(SimpleActionsTest, BackupExcludeNeverMarksThroughALinkAtTheItem) {
    const std::string target = tmp.mkdir("home/Music");
    ASSERT_EQ(symlink(target.c_str(), (data + "/Music").c_str()), 0);
    EXPECT_TRUE(perform(ORLContainerAction::actionBackupExclude("Music")));
    // The target is read by its own path, since marksOf would look at the link if given the link's
    // path.
    Marks m = marksOf(target);
    EXPECT_FALSE(m.nodump);
    EXPECT_EQ(m.attribute, "");
}

TEST_F(SimpleActionsTest, BackupExcludeReportsAnUnusableSpecification) {
    ErrorRef error;
    // A tilde followed directly by a name is refused, unlike the ~/ form used above.
    EXPECT_FALSE(perform(ORLContainerAction::actionBackupExclude("~bob/x"), &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorInvalidPathSpecification));
}

} // namespace
