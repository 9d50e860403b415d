// The archive walk reads the status of every entry, or only of the matches where the file system
// allows: both must find the same items with the same status.
#include "container/ArchiveWalk.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

using orl::ArchiveWalkMode;
using orl::test::TempDir;

// path -> (inode, mode, size, relative path)
using Found = std::map<std::string, std::tuple<ino_t, mode_t, off_t, std::string>>;

// Collects the matches in a map keyed by path, so the order in which a mode reports them does not
// matter when two results are compared. The relative path is cut out of the full one at
// relativeOffset, which checks the offset along with the status.
Found walk(const std::string &root, const std::string &query, ArchiveWalkMode mode) {
    std::vector<orl::ArchiveMatch> matches;
    int err = 0;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(orl::walkArchive(root, orl::CaseInsensitiveMatcher(query), mode, matches, &err)) << err;
    Found found;
    for (const auto &m : matches)
        found[m.path] = {m.status.st_ino, m.status.st_mode, m.status.st_size,
                         m.path.substr(m.relativeOffset)};
    return found;
}

TEST(ArchiveWalk, EveryModeFindsTheSameItemsWithTheirStatus) {
    TempDir tmp;
    const std::string root = tmp.mkdir("OldData");
    for (const char *folder : {"20240115T143012.34-0800-1a2b3c4d", "20240116T090001.07-0800-0000beef"}) {
        const std::string f = std::string("OldData/") + folder;
        tmp.write(f + "/Library/Preferences/x.plist", "12345");
        tmp.write(f + "/Library/Preferences/y.plist");
        tmp.write(f + "/library/preferences/X.PLIST", "1");
        // A folder whose name merely begins like the file's, with a folder of the exact name
        // inside: neither relative path equals a query.
        tmp.mkdir(f + "/Library/Preferences/x.plist.d/x.plist");
        ASSERT_EQ(symlink("../x.plist", tmp.sub(f + "/Library/link").c_str()), 0);
        ASSERT_EQ(mkfifo(tmp.sub(f + "/Library/fifo").c_str(), 0600), 0);
    }
    // A link beside the archive folders that points to one of them. If it were followed, the first
    // count below would be 6 instead of 4.
    ASSERT_EQ(
        symlink(tmp.sub("OldData/20240115T143012.34-0800-1a2b3c4d").c_str(), tmp.sub("OldData/link").c_str()),
        0);

    for (const char *query :
         {"Library/Preferences/x.plist", "library", "Library/LINK", "Library/fifo", "x.plist"}) {
        // The mode that reads each status serves as the reference for the other two, and is itself
        // checked against lstat below.
        const Found every = walk(root, query, ArchiveWalkMode::StatEveryEntry);
        EXPECT_EQ(walk(root, query, ArchiveWalkMode::StatMatchesOnly), every) << query;
        EXPECT_EQ(walk(root, query, ArchiveWalkMode::Automatic), every) << query;
        for (const auto &[path, item] : every) {
            struct stat st {};
            // With lstat a link is compared by its own inode, mode and size, not by those of its
            // target.
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(std::get<0>(item), st.st_ino) << path;
            EXPECT_EQ(std::get<1>(item), st.st_mode) << path;
            EXPECT_EQ(std::get<2>(item), st.st_size) << path;
        }
    }
    // Two archive folders times two spellings, Library/Preferences/x.plist and
    // library/preferences/X.PLIST, make 4.
    EXPECT_EQ(walk(root, "Library/Preferences/x.plist", ArchiveWalkMode::StatEveryEntry).size(), 4u);
    EXPECT_EQ(walk(root, "library", ArchiveWalkMode::StatEveryEntry).size(), 4u);
    // The query is compared with the whole path below the archive folder, so files of this name
    // deeper down do not count.
    EXPECT_EQ(walk(root, "x.plist", ArchiveWalkMode::StatEveryEntry).size(), 0u);
}

TEST(ArchiveWalk, WalkWithoutStatusOnlyWhereLinkCountsAreKnown) {
    TempDir tmp;
    // /proc's directories do not count their subdirectories.
    EXPECT_FALSE(orl::fileSystemAllowsWalkWithoutStatus("/proc"));
    // A path that cannot be examined gets the cautious answer too.
    EXPECT_FALSE(orl::fileSystemAllowsWalkWithoutStatus(tmp.sub("missing")));
}

} // namespace
