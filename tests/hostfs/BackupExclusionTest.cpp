// The backup-exclusion service: both marks set and cleared together, never through a link, only
// on regular files and folders.
#include "hostfs/BackupExclusion.h"
#include "support/TempDir.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using orl::test::TempDir;

// Each item goes through set, set again, clear and clear again. Repeating a step must succeed, so
// callers need not look at the current state first.
TEST(BackupExclusionTest, MarksAndUnmarksFilesAndFolders) {
    TempDir tmp;
    for (const std::string &item : {tmp.write("file", "x"), tmp.mkdir("folder")}) {
        ErrorRef error;
        // Only EOPNOTSUPP skips the test, because then the file system can hold neither mark;
        // another error fails the check below.
        if (!orl::setItemExcludedFromBackup(item, true, false, &error) && error &&
            error->isDomain(orl::kPOSIXErrorDomain, EOPNOTSUPP))
            GTEST_SKIP() << "the file system keeps neither mark";
        EXPECT_FALSE(error) << error->summary();
        EXPECT_TRUE(orl::isExcludedFromBackupAt(AT_FDCWD, item));
        char value[16];
        // getxattr returns the length of the value, so the attribute must be exactly five bytes
        // long.
        EXPECT_EQ(getxattr(item.c_str(), orl::kBackupExclusionAttribute, value, sizeof value), 5);
        EXPECT_TRUE(orl::setItemExcludedFromBackup(item, true, false)); // again: nothing changes
        EXPECT_TRUE(orl::setItemExcludedFromBackup(item, false, false, &error));
        EXPECT_FALSE(orl::isExcludedFromBackupAt(AT_FDCWD, item));
        // A negative result means the attribute could not be read: clearing removes it instead of
        // storing an empty or false value.
        EXPECT_LT(getxattr(item.c_str(), orl::kBackupExclusionAttribute, value, sizeof value), 0);
        EXPECT_TRUE(orl::setItemExcludedFromBackup(item, false, false)); // nothing left to clear
    }
}

// Each refusal has its own POSIX code. The last row uses an ordinary file that would otherwise
// qualify, so EOPNOTSUPP there comes from the by-path request alone.
TEST(BackupExclusionTest, RefusesLinksOtherItemsMissingItemsAndExclusionByPath) {
    TempDir tmp;
    const std::string target = tmp.mkdir("target");
    ASSERT_EQ(symlink(target.c_str(), tmp.sub("link").c_str()), 0);
    ASSERT_EQ(mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
    tmp.write("file", "x");
    struct Case {
        std::string path;
        bool byPath;
        int err;
    };
    const Case cases[] = {
        {tmp.sub("link"), false, ELOOP},
        {tmp.sub("fifo"), false, EOPNOTSUPP},
        {tmp.sub("missing"), false, ENOENT},
        {tmp.sub("file"), true, EOPNOTSUPP},
    };
    for (const auto &c : cases) {
        ErrorRef error;
        EXPECT_FALSE(orl::setItemExcludedFromBackup(c.path, true, c.byPath, &error)) << c.path;
        ASSERT_TRUE(error) << c.path;
        EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, c.err)) << error->summary();
    }
    // The link's target must be unmarked, which shows that the refused call did not act through
    // the link first.
    EXPECT_FALSE(orl::isExcludedFromBackupAt(AT_FDCWD, target));
    EXPECT_FALSE(orl::isExcludedFromBackupAt(AT_FDCWD, tmp.sub("file")));
}

} // namespace
