// Snapshots, export and import of whole containers, and the removal of containers, of Data and
// of old archive folders: round trips keep tree and metadata, nothing is half-made, and no link
// planted by the application (or swapped in while the work runs) leads any of them outside.
#include <orl/ContainerListing.h>
#include <orl/ContainerRemoval.h>
#include <orl/ContainerSnapshots.h>

#include "support/ContainerFiles.h"
#include "support/FolderSwapper.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using orl::PlistValue;
using orl::test::snapshotTree;
using orl::test::TempDir;

// Several paths handed to tmp.write and tmp.mkdir spell this identifier out, so changing it here
// alone would put those files in a different folder from the container.
constexpr const char *kId = "com.example.App";

// The names of the entries of a compressed tar, and the link targets.
std::set<std::string> archiveNames(const std::string &path) {
    // Link targets go into the same set with "-> " before them, so one search over the set covers
    // both the entry names and what the links point to.
    std::set<std::string> names;
    struct archive *a = archive_read_new();
    archive_read_support_filter_zstd(a);
    archive_read_support_format_tar(a);
    // The file is read in blocks of 65536 bytes. One that cannot be opened gives an empty set.
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        struct archive_entry *e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            // The set keeps its own copy of the name, because libarchive reuses the entry when it
            // reads the next header.
            names.insert(archive_entry_pathname(e));
            if (archive_entry_symlink(e)) names.insert(std::string("-> ") + archive_entry_symlink(e));
        }
    }
    archive_read_free(a);
    return names;
}

// Lists the dot-names directly in the folder, where unfinished work would show up. "." and ".."
// are skipped by exact comparison, so a name such as "..x" still counts. A folder that cannot be
// opened gives an empty list, so the emptiness checks also hold where the folder was not made at
// all.
std::vector<std::string> hiddenEntries(const std::string &folder) {
    std::vector<std::string> out;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (struct dirent *e = ::readdir(d))
            if (e->d_name[0] == '.' && std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// Each test gets fresh folders: a home with one container at version 2, a second home to import
// into, and a folder outside both homes that planted links point to.
class ContainerSnapshotsTest : public ::testing::Test {
  protected:
    // Has to stay the first member: the initializers below use it, and members are initialized in
    // the order of their declaration.
    TempDir tmp;
    std::string home = tmp.mkdir("home");
    std::string otherHome = tmp.mkdir("other-home");
    std::string outside = tmp.mkdir("outside");
    std::string container = orl::test::writeContainer(home, kId, PlistValue(orl::test::containerMetadata(2)));
    orl::ContainerSnapshots store{tmp.sub("state/snapshots")};

    // Gives the container one of each thing a round trip could lose: a nested file, a larger one,
    // an empty folder, a file mode, a link and an archived folder. The sizes matter, since the
    // snapshot test adds them up. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    void fill() {
        tmp.write("home/Library/Containers/com.example.App/Data/Documents/note.txt", "hello");
        tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/p.plist",
                  std::string(700, 'p'));
        // No file path implies this folder, so it comes back only if folders are stored as entries
        // of their own.
        tmp.mkdir("home/Library/Containers/com.example.App/Data/empty");
        ASSERT_EQ(::chmod((container + "/Data/Documents/note.txt").c_str(), 0640), 0);
        // The target is relative and stays inside Data, so an import has no reason to drop the
        // link.
        ASSERT_EQ(::symlink("Documents/note.txt", (container + "/Data/shortcut").c_str()), 0);
        tmp.write("home/Library/Containers/com.example.App/OldData/20240115T143012.34-0800-1a2b3c4d/old.txt",
                  "old");
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The path is
    // returned even when the export failed.
    std::string exportTo(const std::string &name) {
        const std::string file = tmp.sub(name);
        ErrorRef error;
        EXPECT_TRUE(orl::exportContainer(container, file, {}, nullptr, &error))
            << (error ? error->summary() : "");
        return file;
    }
};

TEST_F(ContainerSnapshotsTest, ExportThenImportOnAnotherHomeGivesTheSameTreeAndMetadata) {
    fill();
    const std::string file = exportTo("app.tar.zst");
    ErrorRef error;
    auto result = orl::importContainer(file, otherHome, {}, &error);
    // The message is evaluated only when the assertion fails, so the error is not dereferenced
    // after a success, when it may be empty.
    ASSERT_TRUE(result) << error->summary();
    // The options are empty and the file is called app.tar.zst, so the identifier can only have
    // come from inside the archive.
    EXPECT_EQ(result->identifier, kId);
    EXPECT_EQ(result->containerPath, otherHome + "/Library/Containers/" + kId);
    EXPECT_TRUE(result->droppedLinks.empty());
    EXPECT_EQ(snapshotTree(result->containerPath), snapshotTree(container));
    // The metadata has to come back byte for byte, not merely as an equal property list.
    EXPECT_EQ(orl::test::readFile(result->containerPath + "/Container.plist"),
              orl::test::readFile(container + "/Container.plist"));
    EXPECT_TRUE(hiddenEntries(otherHome + "/Library/Containers").empty());
}

TEST_F(ContainerSnapshotsTest, ExportRefusesAnExistingFileAndLeavesNothingBehind) {
    const std::string file = tmp.write("taken.tar.zst", "mine");
    ErrorRef error;
    EXPECT_FALSE(orl::exportContainer(container, file, {}, nullptr, &error));
    ASSERT_TRUE(error);
    // Export reports a taken destination with this code, whereas import reports an existing
    // container with EEXIST; the two are not interchangeable.
    EXPECT_EQ(error->code(), 516);
    EXPECT_EQ(orl::test::readFile(file), "mine");
    // Looks in the folder of the destination, where a refused export could have left a partly
    // written file under a hidden name.
    EXPECT_TRUE(hiddenEntries(tmp.path()).empty());
    EXPECT_FALSE(orl::exportContainer(tmp.sub("none"), tmp.sub("x.tar.zst"), {}, nullptr, &error));
    EXPECT_EQ(error->code(), ENOENT);
}

TEST_F(ContainerSnapshotsTest, ImportReplacesAnExistingContainerOnlyWhenAskedAndSavesItFirst) {
    fill();
    const std::string file = exportTo("app.tar.zst");
    // Taken between the export and the next write, so it describes exactly what the archive holds.
    // The snapshot named changed has newer.txt as well.
    const auto before = snapshotTree(container);
    tmp.write("home/Library/Containers/com.example.App/Data/Documents/newer.txt", "newer");
    const auto changed = snapshotTree(container);

    ErrorRef error;
    // Without replace the existing container wins: the import is refused and the tree stays as it
    // was, newer.txt included.
    EXPECT_FALSE(orl::importContainer(file, home, {}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EEXIST);
    EXPECT_EQ(snapshotTree(container), changed);
    EXPECT_TRUE(hiddenEntries(home + "/Library/Containers").empty());

    orl::ImportOptions options;
    options.replace = true;
    options.snapshots = &store;
    auto result = orl::importContainer(file, home, options, &error);
    ASSERT_TRUE(result) << error->summary();
    // Equality with the earlier tree means the container was replaced, not merged: newer.txt,
    // which the archive lacks, is gone.
    EXPECT_EQ(snapshotTree(container), before);
    ASSERT_TRUE(result->replaced);
    // Only the replaced container had newer.txt, so finding it here proves that the snapshot was
    // taken before the replacement. Entry names begin with the container's folder name.
    EXPECT_TRUE(
        archiveNames(result->replaced->archivePath).count("com.example.App/Data/Documents/newer.txt"));
    EXPECT_TRUE(hiddenEntries(home + "/Library/Containers").empty());
}

TEST_F(ContainerSnapshotsTest, ARefusedImportLeavesNothing) {
    // An archive whose second entry goes through a link: extraction fails half-way.
    const std::string file = tmp.sub("hostile.tar.zst");
    struct archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_zstd(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const char *name :
         {"com.example.Evil/Data/", "com.example.Evil/Data/l", "com.example.Evil/Data/l/x"}) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        const bool isLink = std::string(name).ends_with("/l");
        // The name decides the type: a trailing slash makes a folder, the ending "/l" a link, and
        // the remaining name, ending in "/x", a regular file that would have to be written through
        // that link.
        archive_entry_set_filetype(e, std::string(name).ends_with("/") ? AE_IFDIR
                                      : isLink                         ? AE_IFLNK
                                                                       : AE_IFREG);
        // From Data, the five steps up pass com.example.Evil, Containers, Library and other-home
        // and end in the temporary folder, so the link reaches the real "outside" folder and a
        // followed link would leave a file there.
        if (isLink) archive_entry_set_symlink(e, "../../../../../outside");
        archive_entry_set_perm(e, 0755);
        // With size 0 no content has to follow the header.
        archive_entry_set_size(e, 0);
        archive_write_header(a, e);
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);

    ErrorRef error;
    EXPECT_FALSE(orl::importContainer(file, otherHome, {}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 100022);
    EXPECT_TRUE(hiddenEntries(otherHome + "/Library/Containers").empty());
    struct stat st;
    // Uses lstat so that even a dangling link left at the final path would count as a leftover.
    EXPECT_NE(::lstat((otherHome + "/Library/Containers/com.example.Evil").c_str(), &st), 0);
    // Comparing with a freshly made empty folder shows that nothing was added, without spelling
    // out the folder's mode.
    EXPECT_EQ(snapshotTree(outside), snapshotTree(tmp.mkdir("empty")));
}

TEST_F(ContainerSnapshotsTest, ImportRefusesAnArchiveThatIsNoContainer) {
    const std::string source = tmp.mkdir("junk/com.example.Junk");
    tmp.write("junk/com.example.Junk/readme", "not a container");
    const std::string file = tmp.sub("junk.tar.zst");
    ErrorRef error;
    // Export accepts a folder without Data; it is the import that demands one.
    ASSERT_TRUE(orl::exportContainer(source, file, {}, nullptr, &error)) << error->summary();
    EXPECT_FALSE(orl::importContainer(file, otherHome, {}, &error));
    EXPECT_EQ(error->localizedDescription(), "not a container archive: it holds no \"Data\" folder");
    orl::ImportOptions options;
    options.identifier = "../x";
    // The same archive now fails with a different message, so the identifier is checked before the
    // missing Data folder is noticed. Joined to the containers folder, "../x" would have named
    // Library/x.
    EXPECT_FALSE(orl::importContainer(file, otherHome, options, &error));
    EXPECT_EQ(error->localizedDescription(), "invalid container identifier \"../x\"");
    EXPECT_TRUE(hiddenEntries(otherHome + "/Library/Containers").empty());
}

TEST_F(ContainerSnapshotsTest, SavesListsFindsAndForgetsSnapshots) {
    fill();
    ErrorRef error;
    auto first = store.save(container, home, {}, &error);
    ASSERT_TRUE(first) << error->summary();
    // The container has not changed since the first save, yet it gets a second snapshot under a
    // name of its own.
    auto second = store.save(container, home, {}, &error);
    ASSERT_TRUE(second) << error->summary();
    EXPECT_NE(first->name, second->name);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix "com.example.App@".
    EXPECT_EQ(first->name.rfind(std::string(kId) + "@", 0), 0u);
    EXPECT_EQ(first->identifier, kId);
    // The 5 bytes of "hello", the 700 of p.plist and the 18 characters of the link target
    // "Documents/note.txt"; a link counts by its own length, not by the file it reaches.
    EXPECT_EQ(first->dataBytes, 5u + 700u + 18u);
    // The text "old" in the OldData folder, which is counted apart from Data.
    EXPECT_EQ(first->archiveBytes, 3u);
    ASSERT_TRUE(first->metadata);
    EXPECT_EQ(*first->metadata, orl::test::containerMetadata(2));

    // A second identifier, so that the filtered list has something to leave out: two of the three
    // snapshots are the first container's.
    orl::test::writeContainer(home, "com.example.Other", PlistValue(orl::test::containerMetadata(2)));
    ASSERT_TRUE(store.save(home + "/Library/Containers/com.example.Other", home, {}, &error));
    auto mine = store.list(std::string(kId), &error);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 2u);
    EXPECT_EQ((*mine)[0].name, first->name);
    EXPECT_EQ(store.list()->size(), 3u);

    auto found = store.find(second->name, &error);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->created, second->created);
    EXPECT_TRUE(store.forget(second->name, &error));
    EXPECT_FALSE(store.find(second->name, &error));
    EXPECT_EQ(error->localizedDescription(), "no snapshot named \"" + second->name + "\"");
    EXPECT_FALSE(store.forget("../" + first->name, &error));
    // Three were saved and one forgotten; the refused name with "../" took nothing away.
    EXPECT_EQ(store.list()->size(), 2u);
    EXPECT_TRUE(hiddenEntries(store.directory()).empty());
}

TEST_F(ContainerSnapshotsTest, RemovalAndEmptyingNeverFollowAPlantedLink) {
    tmp.write("outside/keep.txt", "keep");
    const auto outsideBefore = snapshotTree(outside);
    ASSERT_EQ(::symlink(outside.c_str(), (container + "/Data/escape").c_str()), 0);
    tmp.write("home/Library/Containers/com.example.App/Data/Documents/x", "x");

    ErrorRef error;
    ASSERT_TRUE(orl::emptyContainerData(container, &error)) << error->summary();
    // Data itself survives as an empty folder with mode 0700; the empty key stands for the folder
    // itself.
    EXPECT_EQ(snapshotTree(container + "/Data"), (std::map<std::string, std::string>{{"", "dir 0700"}}));
    EXPECT_EQ(snapshotTree(outside), outsideBefore);
    EXPECT_TRUE(hiddenEntries(container).empty());

    // Emptying removed the first link along with the rest of Data, so the removal of the whole
    // container needs a new one.
    ASSERT_EQ(::symlink(outside.c_str(), (container + "/Data/escape").c_str()), 0);
    ASSERT_TRUE(orl::removeContainer(container, &error)) << error->summary();
    struct stat st;
    EXPECT_NE(::lstat(container.c_str(), &st), 0);
    EXPECT_EQ(snapshotTree(outside), outsideBefore);
    EXPECT_TRUE(hiddenEntries(home + "/Library/Containers").empty());
    // Removing what is already gone is an error, not a silent success.
    EXPECT_FALSE(orl::removeContainer(container, &error));
    EXPECT_EQ(error->code(), ENOENT);
}

TEST_F(ContainerSnapshotsTest, PruneRemovesOnlyOlderArchiveFoldersAndFollowsNoLink) {
    tmp.write("outside/keep.txt", "keep");
    const auto outsideBefore = snapshotTree(outside);
    tmp.write("home/Library/Containers/com.example.App/OldData/20240115T143012.34-0800-1a2b3c4d/a", "a");
    const std::string old = container + "/OldData/20240115T143012.34-0800-1a2b3c4d";
    ASSERT_EQ(::symlink(outside.c_str(), (old + "/escape").c_str()), 0);
    tmp.write("home/Library/Containers/com.example.App/OldData/20240201T000000.00+0000-0000beef/b", "b");
    // 14:30:12.34 at eight hours behind UTC is 22:30:12.34 UTC: 1705276800 for the start of that
    // day plus 81012.34 seconds. The part after the offset does not enter the time.
    ASSERT_EQ(orl::archiveFolderTime("20240115T143012.34-0800-1a2b3c4d"), 1705357812.34);
    ASSERT_FALSE(orl::archiveFolderTime("not-a-stamp"));

    ErrorRef error;
    // The limit is midnight UTC on 20 January, between the two folders: the one of 15 January goes
    // and the one of 1 February stays.
    auto removed = orl::pruneArchive(container, *orl::archiveFolderTime("20240120T000000.00+0000-0"), &error);
    ASSERT_TRUE(removed) << error->summary();
    EXPECT_EQ(*removed, std::vector<std::string>{"20240115T143012.34-0800-1a2b3c4d"});
    struct stat st;
    EXPECT_NE(::lstat(old.c_str(), &st), 0);
    EXPECT_EQ(::lstat((container + "/OldData/20240201T000000.00+0000-0000beef/b").c_str(), &st), 0);
    EXPECT_EQ(snapshotTree(outside), outsideBefore);
}

TEST_F(ContainerSnapshotsTest, ExportUnderARenameExchangeLoopNeverStoresWhatLiesOutside) {
    tmp.write("outside/secret.txt", "secret");
    tmp.write("home/Library/Containers/com.example.App/Data/Documents/mine.txt", "mine");
    const std::string data = container + "/Data";
    // The swapper exchanges this link with Documents, so at one moment the name Documents is the
    // real folder and at the next a way outside.
    ASSERT_EQ(::symlink(outside.c_str(), (data + "/.swap").c_str()), 0);
    int dataFd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dataFd, 0);
    {
        // Lives in a scope of its own so that it is gone before the descriptor it works through is
        // closed.
        orl::test::FolderSwapper swapper(dataFd, "Documents", dataFd, ".swap");
        for (int round = 0; round < 40; ++round) {
            // Every round needs a new name, because export refuses a file that exists.
            const std::string file = tmp.sub("race" + std::to_string(round) + ".tar.zst");
            ErrorRef error;
            ASSERT_TRUE(orl::exportContainer(container, file, {}, nullptr, &error)) << error->summary();
            // Storing the link itself is allowed and shows up as a "-> " entry. The name
            // secret.txt could get in only if the export walked through the link.
            for (const auto &name : archiveNames(file))
                ASSERT_EQ(name.find("secret"), std::string::npos) << name;
            ::unlink(file.c_str());
        }
        // Without at least one swap the rounds would have shown nothing about the race.
        EXPECT_GT(swapper.swaps(), 0u);
        swapper.stop();
    }
    ::close(dataFd);
    // After an odd number of exchanges Documents would be the link, so this read relies on stop()
    // leaving the real folder under its own name.
    EXPECT_EQ(orl::test::readFile(data + "/Documents/mine.txt"), "mine");
}

TEST_F(ContainerSnapshotsTest, EmptyingDataUnderARenameExchangeLoopRemovesNothingOutside) {
    tmp.write("outside/keep.txt", "keep");
    const auto outsideBefore = snapshotTree(outside);
    const std::string data = container + "/Data";
    for (int round = 0; round < 20; ++round) {
        // Built again in each round, since the emptying at the end of the previous one cleared
        // Data.
        tmp.write("home/Library/Containers/com.example.App/Data/Documents/a/b/file.txt", "mine");
        ASSERT_EQ(::symlink(outside.c_str(), (data + "/.swap").c_str()), 0);
        // Opened anew each round: emptying leaves a new folder at this path, and an earlier
        // descriptor would still refer to the old one.
        int dataFd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dataFd, 0);
        {
            orl::test::FolderSwapper swapper(dataFd, "Documents", dataFd, ".swap");
            ErrorRef error;
            EXPECT_TRUE(orl::measureTree(data, &error)) << error->summary();
            // The application keeps swapping inside the old Data while it is removed: the removal
            // may stop at a folder swapped for a link (and say so), but never follows it.
            if (!orl::emptyContainerData(container, &error)) {
                // Stopping early is accepted only with this code; any other failure counts against
                // the test.
                EXPECT_EQ(error->code(), 512) << error->summary();
            }
            swapper.stop();
        }
        ::close(dataFd);
        ASSERT_EQ(snapshotTree(outside), outsideBefore);
        // Checked whether or not the emptying reported an error: even when the old content could
        // not be removed completely, the path already holds a new, empty Data.
        ASSERT_EQ(snapshotTree(data), (std::map<std::string, std::string>{{"", "dir 0700"}}));
    }
}

} // namespace
