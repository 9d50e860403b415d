/*
 * Builds archive folders under OldData in a temporary home and checks which entries a listing
 * returns for a relative path, in what order, and with what type, size and dates. The fixture
 * makes the container directory but not OldData, which comes into being when a test puts something
 * below it. Tests that expect success go mainly through list(), while those that look at errors
 * call the container or the static functions themselves. Where order matters, the file clock must
 * advance between two changes. The permission test runs with dropped privileges, and the memory
 * test runs in a forked child.
 */
#include <orl/ORLContainerArchivedFile.h>
#include <orl/ORLContainerErrors.h>

#include "support/FileClock.h"
#include "support/TempDir.h"
#include "support/TestContainer.h"
#include "support/Unprivileged.h"

#include <orl/Log.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <fts.h>
#include <functional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using orl::FileType;
using orl::log::Level;
using orl::test::TempDir;
using orl::test::TestContainer;

// Archive folder names as the writable container makes them: stamp, '-', random number.
constexpr const char *kFolderA = "20240115T143012.34-0800-1a2b3c4d";
// This stamp is a day later than that of folder A, but the stamp does not decide the order: a
// chmod on A's copy is enough to put it first.
constexpr const char *kFolderB = "20240116T090001.07-0800-0000beef";

// The tests compare these sums for exact equality. At present-day times a double resolves about
// 0.24 microseconds, so the nanoseconds are rounded, and both sides agree only if they are
// computed in the same way.
double seconds(const struct timespec &t) {
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Keeps the order of the listing, so that a test can compare it with an ordered vector; tests
// without a fixed order copy the result into a set.
std::vector<std::string> relativePaths(const std::vector<ORLContainerArchivedFileRef> &files) {
    std::vector<std::string> out;
    for (const auto &f : files)
        out.push_back(f->relativePath());
    return out;
}

std::vector<std::string> absolutePaths(const std::vector<ORLContainerArchivedFileRef> &files) {
    std::vector<std::string> out;
    for (const auto &f : files)
        out.push_back(f->absolutePath());
    return out;
}

// Runs `body` in a forked child whose address space may grow by only 1 MB, and returns the text
// that the body returned (or a note on how the child failed).
std::string underAddressSpaceLimit(const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    // The child works on a copy of the parent's memory, so failed expectations or changed
    // variables in the body do not reach the parent. Only the returned text does, through the
    // pipe.
    pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(fds[0]);
        long pages = 0;
        // The first field of statm is the total size of the address space in pages, the same
        // quantity that RLIMIT_AS bounds.
        std::ifstream("/proc/self/statm") >> pages;
        struct rlimit limit {};
        getrlimit(RLIMIT_AS, &limit);
        const struct rlimit saved = limit;
        // Present size plus 1 MiB: with 50000 pages of 4096 bytes the limit is 204800000 + 1048576
        // = 205848576 bytes. Only the soft limit is lowered, so the process may raise it again
        // without privileges.
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (1u << 20);
        setrlimit(RLIMIT_AS, &limit);
        std::string report = body();
        // Lifted before the report is sent, so that the remaining steps do not run short of
        // memory.
        setrlimit(RLIMIT_AS, &saved);
        (void)!write(fds[1], report.data(), report.size());
        // Leaves without exit handlers or flushing of stdio buffers, which the child inherited
        // from the test process and would otherwise run or print a second time.
        _exit(0);
    }
    // While the parent held this end open, its read loop would never see the end of the pipe.
    close(fds[1]);
    std::string report;
    char buffer[512];
    // The pipe is emptied before the wait: a child with more to write than the pipe holds would
    // block, and waiting for it first would hang both.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed (status " + std::to_string(status) + ")";
    return report;
}

class ArchivedFileTest : public ::testing::Test {
  protected:
    // Declared first because the initializers below use it in declaration order. It is also
    // destroyed last, after the container.
    TempDir tmp;
    std::string home = tmp.mkdir("home");
    std::string containerDir = tmp.mkdir("home/Library/Containers/com.example.App");
    // Just the path: the directory does not exist until a test creates it, which the test for a
    // missing archive relies on.
    std::string root = containerDir + "/OldData";
    std::shared_ptr<TestContainer> container = TestContainer::withFields(home, std::nullopt, containerDir);

    // Writes an archived file: root/<folder>/<relative>.
    std::string archive(const std::string &folder, const std::string &relative,
                        const std::string &content = "") {
        // The path given to the fixture is relative to the temporary directory, while the returned
        // one is compared with absolutePath().
        return tmp.write("home/Library/Containers/com.example.App/OldData/" + folder + "/" + relative,
                         content);
    }
    std::string archiveFolder(const std::string &folder, const std::string &relative) {
        return tmp.mkdir("home/Library/Containers/com.example.App/OldData/" + folder + "/" + relative);
    }

    // The listing through the container; fails the test when it fails.
    std::vector<ORLContainerArchivedFileRef> list(const std::string &relativePath) {
        ErrorRef error;
        auto files = container->archivedFilesMatchingPath(relativePath, &error);
        EXPECT_TRUE(files) << (error ? error->summary() : "no error");
        EXPECT_FALSE(error);
        // After a failure the expectation above has been recorded and the caller gets an empty
        // list, so callers check the size before they index it.
        return files ? *files : std::vector<ORLContainerArchivedFileRef>{};
    }

    // File times advance in coarse ticks, so two files written back to back can share a
    // status-change time and leave their order open. Waiting past the first time makes the second
    // one strictly later.
    void waitForClockAfter(const struct timespec &time) {
        orl::test::waitForFileClockAfter(tmp.path(), time);
    }
};

TEST_F(ArchivedFileTest, NoArchiveGivesAnEmptyListAndNoError) {
    orl::log::ScopedCapture capture;
    ErrorRef error;
    auto files = container->archivedFilesMatchingPath("Library/Preferences/x.plist", &error);
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
    EXPECT_FALSE(error);
    // The walk meets the missing root as an entry without status and skips it.
    EXPECT_TRUE(capture.sink().contains(Level::Debug, "fts_read() failed on \"" + root +
                                                          "\": #2: No such file or directory"));

    // A root that exists but holds no archive folder gives the same empty list, here through the
    // static function and without an error pointer.
    tmp.mkdir("home/Library/Containers/com.example.App/OldData");
    auto empty = ORLContainerArchivedFile::archivedFilesWithPath("Library", container);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(ArchivedFileTest, NewestCopyFirstByStatusChangeTime) {
    const std::string a = archive(kFolderA, "Library/Preferences/x.plist", "old");
    waitForClockAfter(orl::test::statusChangeTime(a));
    const std::string b = archive(kFolderB, "Library/Preferences/x.plist", "newer");

    auto files = list("Library/Preferences/x.plist");
    // B was written last and so comes first, which is why the sizes below are 5 for "newer" and
    // then 3 for "old".
    ASSERT_EQ(absolutePaths(files), (std::vector<std::string>{b, a}));
    for (const auto &f : files) {
        EXPECT_EQ(f->relativePath(), "Library/Preferences/x.plist");
        EXPECT_EQ(f->description(), f->absolutePath());
        EXPECT_EQ(f->container().get(), container.get());
        EXPECT_EQ(f->fileType(), FileType::Regular);
        struct stat st {};
        ASSERT_EQ(lstat(f->absolutePath().c_str(), &st), 0);
        EXPECT_EQ(f->fileCreationDate(), seconds(st.st_ctim));
        EXPECT_EQ(f->fileModificationDate(), seconds(st.st_mtim));
    }
    EXPECT_EQ(files[0]->fileSize(), 5u);
    EXPECT_EQ(files[1]->fileSize(), 3u);

    // A status change (not a write, not a new file) makes A's copy the newest: the order follows
    // the status-change time, not the modification or birth time.
    waitForClockAfter(orl::test::statusChangeTime(b));
    ASSERT_EQ(chmod(a.c_str(), 0600), 0);
    auto again = list("library/preferences/x.plist");
    ASSERT_EQ(absolutePaths(again), (std::vector<std::string>{a, b}));
    // The copy now in front is still the one with the older contents, which rules out sorting by
    // modification time.
    EXPECT_LT(again[0]->fileModificationDate(), again[1]->fileModificationDate());
}

TEST_F(ArchivedFileTest, CreationDateIsTheStatusChangeTimeNotTheBirthTime) {
    const std::string a = archive(kFolderA, "Library/Preferences/x.plist", "content");
    waitForClockAfter(orl::test::statusChangeTime(a));
    // A chmod moves the status-change time and leaves the modification and birth times alone, so
    // the dates differ from here on.
    ASSERT_EQ(chmod(a.c_str(), 0640), 0);

    auto files = list("Library/Preferences/x.plist");
    ASSERT_EQ(files.size(), 1u);
    struct statx stx {};
    // statx is used because struct stat has no birth time on Linux.
    ASSERT_EQ(statx(AT_FDCWD, a.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx), 0);
    const double ctime = double(stx.stx_ctime.tv_sec) + double(stx.stx_ctime.tv_nsec) * 1e-9;
    const double mtime = double(stx.stx_mtime.tv_sec) + double(stx.stx_mtime.tv_nsec) * 1e-9;
    EXPECT_EQ(files[0]->fileCreationDate(), ctime);
    EXPECT_EQ(files[0]->fileModificationDate(), mtime);
    EXPECT_GT(files[0]->fileCreationDate(), files[0]->fileModificationDate());
    // Only the comparison with the birth time is skipped; the checks above have already run.
    if (!(stx.stx_mask & STATX_BTIME)) GTEST_SKIP() << "this file system reports no birth time";
    const double btime = double(stx.stx_btime.tv_sec) + double(stx.stx_btime.tv_nsec) * 1e-9;
    EXPECT_LT(btime, files[0]->fileCreationDate());
}

TEST_F(ArchivedFileTest, MatchingIgnoresCase) {
    archive(kFolderA, "Library/Preferences/x.plist");
    archive(kFolderA, "Library/Pr\u00e9f\u00e9rences/Stra\u00dfe.plist");    // precomposed accents
    archive(kFolderA, "Library/\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3"); // ΣΊΣΥΦΟΣ
    archive(kFolderA, "Library/k.plist");
    archive(kFolderA, "Library/\u212a.txt"); // KELVIN SIGN, folds to 'k'
    archive(kFolderA, "Library/caf\xe9");    // a Latin-1 name: not UTF-8
    archive(kFolderA, "Library/@");

    // A query has to match the whole relative path, so a missing last letter, an extra one or a
    // trailing slash finds nothing. Folding can change the length: "SS" matches one sharp s, and
    // the three-byte Kelvin sign matches a one-byte k, so lengths in bytes cannot be compared
    // first. Bytes that are not UTF-8 match just themselves: the Latin-1 name is found by its own
    // byte and not by the UTF-8 form of the letter.
    const struct {
        const char *query;
        std::set<std::string> found;
    } cases[] = {
        {"library/preferences/X.PLIST", {"Library/Preferences/x.plist"}},
        {"Library/Preferences/x.plist", {"Library/Preferences/x.plist"}},
        {"Library/Preferences/x.plis", {}},
        {"Library/Preferences/x.plist/", {}},
        {"Library/Preferences/x.plistx", {}},
        {"LIBRARY/PR\u00c9F\u00c9RENCES/STRASSE.PLIST", {"Library/Pr\u00e9f\u00e9rences/Stra\u00dfe.plist"}},
        // No normalization: decomposed accents are other text.
        {"Library/Pre\u0301fe\u0301rences/Stra\u00dfe.plist", {}},
        {"library/\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2",
         {"Library/\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3"}},
        {"Library/\u212a.PLIST", {"Library/k.plist"}}, // a non-ASCII query, an ASCII name
        {"library/K.TXT", {"Library/\u212a.txt"}},     // an ASCII query, a non-ASCII name
        {"LIBRARY/CAF\xe9", {"Library/caf\xe9"}},
        {"Library/caf\u00e9", {}},
        {"Library/`", {}}, // '`' is '@' | 0x20 but no case of it
    };
    for (const auto &c : cases) {
        // The expected names have the spelling on disk, not that of the query.
        auto names = relativePaths(list(c.query));
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.found) << c.query;
    }
}

TEST_F(ArchivedFileTest, FoldersAreListedWhenTheWalkLeavesThem) {
    archive(kFolderA, "Library/Preferences/x.plist");
    archive(kFolderB, "Library/Preferences/x.plist");
    for (const char *query : {"Library", "library/PREFERENCES"}) {
        auto files = list(query);
        // fts visits a folder on the way in and again on the way out. Two results for two archive
        // folders show that one visit of the pair is counted.
        ASSERT_EQ(files.size(), 2u) << query;
        std::set<std::string> paths;
        for (const auto &f : files) {
            EXPECT_EQ(f->fileType(), FileType::Directory) << f->absolutePath();
            EXPECT_TRUE(std::equal(f->absolutePath().end() - f->relativePath().size(),
                                   f->absolutePath().end(), f->relativePath().begin()));
            // Cutting the relative path off the end leaves the archive folder: root/A/Library
            // without its last 7 characters is root/A/.
            paths.insert(f->absolutePath().substr(0, f->absolutePath().size() - f->relativePath().size()));
        }
        EXPECT_EQ(paths, (std::set<std::string>{root + "/" + kFolderA + "/", root + "/" + kFolderB + "/"}));
        // Equality is allowed because nothing waits for the clock between the two folders.
        EXPECT_GE(files[0]->fileCreationDate(), files[1]->fileCreationDate());
    }
}

TEST_F(ArchivedFileTest, SymbolicLinksAreListedAndNeverFollowed) {
    // A tree outside the container that holds what the queries ask for.
    const std::string outside = tmp.mkdir("outside");
    tmp.write("outside/Library/Preferences/x.plist", "outside");
    // The files are spread over ten folders by their last digit, so f3 lies in tree/3, where the
    // last query below would find it if a link were followed.
    for (int i = 0; i < 200; ++i)
        tmp.write("outside/tree/" + std::to_string(i % 10) + "/f" + std::to_string(i));
    archiveFolder(kFolderA, "Library");
    const std::string link = root + "/" + kFolderA + "/Library/link";
    // A link inside an archive folder can match by its own name, but nothing beneath its target
    // can.
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    // A link in place of an archive folder.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/" + kFolderB).c_str()), 0);

    auto files = list("Library/link");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->absolutePath(), link);
    EXPECT_EQ(files[0]->fileType(), FileType::SymbolicLink);
    EXPECT_EQ(files[0]->fileSize(), outside.size()); // the link's own size: its target's length
    EXPECT_TRUE(list("Library/link/Library/Preferences/x.plist").empty());
    // Archive folder A has no such file. The one outside would turn up here if the link named like
    // folder B were entered as an archive folder.
    EXPECT_TRUE(list("Library/Preferences/x.plist").empty());
    EXPECT_TRUE(list("tree/3/f3").empty());
}

TEST_F(ArchivedFileTest, FileTypes) {
    const std::string folder = archiveFolder(kFolderA, "Items");
    tmp.write("home/Library/Containers/com.example.App/OldData/" + std::string(kFolderA) + "/Items/file",
              "12345");
    ASSERT_EQ(mkdir((folder + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("file", (folder + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
    // mknod makes a socket entry without binding one, so the length limit on socket addresses does
    // not apply to the long temporary path. Linux asks for no privilege for this type.
    ASSERT_EQ(mknod((folder + "/socket").c_str(), S_IFSOCK | 0600, 0), 0);

    const struct {
        const char *name;
        FileType type;
    } cases[] = {
        {"file", FileType::Regular}, {"dir", FileType::Directory}, {"link", FileType::SymbolicLink},
        {"fifo", FileType::Unknown}, {"socket", FileType::Socket},
    };
    for (const auto &c : cases) {
        auto files = list(std::string("Items/") + c.name);
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files[0]->fileType(), c.type) << c.name;
    }
    EXPECT_EQ(list("Items/file")[0]->fileSize(), 5u);
}

TEST_F(ArchivedFileTest, SeveralArchiveFolders) {
    const std::string first = archive("20240101T000000.00+0000-00000001", "Library/Preferences/x.plist");
    waitForClockAfter(orl::test::statusChangeTime(first));
    const std::string second = archive("20240102T000000.00+0000-00000002", "library/preferences/X.plist");
    // Two near misses: a longer file name, and the right name one folder deeper. Neither may
    // appear in the list.
    archive("20240103T000000.00+0000-00000003", "Library/Preferences/x.plist.bak");
    archive("20240103T000000.00+0000-00000003", "Library/Preferences/sub/x.plist");
    // With an empty relative path this makes an archive folder that has nothing in it, which the
    // walk must pass without a result.
    archiveFolder("20240104T000000.00+0000-00000004", "");
    waitForClockAfter(orl::test::statusChangeTime(second));
    const std::string fifth = archive("20240105T000000.00+0000-00000005", "Library/Preferences/x.plist");
    // Something directly in the root is in no archive folder: never listed.
    tmp.write("home/Library/Containers/com.example.App/OldData/x.plist");

    auto files = list("Library/Preferences/x.plist");
    // Newest first, across different spellings: the fifth folder's copy, then the second's, then
    // the first's.
    EXPECT_EQ(absolutePaths(files), (std::vector<std::string>{fifth, second, first}));
    EXPECT_EQ(relativePaths(files),
              (std::vector<std::string>{"Library/Preferences/x.plist", "library/preferences/X.plist",
                                        "Library/Preferences/x.plist"}));
    EXPECT_TRUE(list("x.plist").empty());
}

TEST_F(ArchivedFileTest, UnreadableFoldersAreLoggedAndSkipped) {
    // The superuser passes permission checks, so the modes set below would have no effect without
    // dropping privileges.
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    const std::string a = archive(kFolderA, "Library/Preferences/x.plist");
    const std::string b = archive(kFolderB, "Library/Preferences/x.plist");
    const std::string locked = archiveFolder(kFolderA, "Library/Locked");
    archive(kFolderA, "Library/Locked/Library/Preferences/x.plist");
    const std::string noSearch = archiveFolder(kFolderA, "Library/NoSearch");
    archive(kFolderA, "Library/NoSearch/x.plist");
    const std::string lockedFolder = root + "/20240117T101010.10-0800-00c0ffee";
    archive("20240117T101010.10-0800-00c0ffee", "Library/Preferences/x.plist");
    // The modes change only after the files have been written, since nothing could be created in
    // these folders afterwards without privileges.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // Read without search permission: the names in the folder can be listed, but lstat on them
    // fails.
    ASSERT_EQ(chmod(noSearch.c_str(), 0600), 0);
    ASSERT_EQ(chmod(lockedFolder.c_str(), 0), 0);

    orl::test::runDroppingPrivileges([&] {
        orl::log::ScopedCapture capture;
        auto files = list("Library/Preferences/x.plist");
        auto paths = absolutePaths(files);
        // The copies under both locked folders are missing, while the one beside Library/Locked is
        // still found: an unreadable folder costs its own contents and not the rest of the
        // archive.
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), (std::set<std::string>{a, b}));
        for (const std::string &path : {locked, lockedFolder})
            EXPECT_TRUE(capture.sink().contains(Level::Debug, "fts_read() failed on \"" + path +
                                                                  "\": #13: Permission denied"))
                << path;
        // An entry of a folder that can be read but not searched has no status: a match there is
        // logged and skipped.
        EXPECT_TRUE(list("library/nosearch/X.plist").empty());
        EXPECT_TRUE(capture.sink().contains(Level::Debug, "fts_read() failed on \"" + noSearch +
                                                              "/x.plist\": #13: Permission denied"));
        // Skipped entries are logged singly and do not turn into an error of the whole listing.
        EXPECT_FALSE(capture.sink().containsFragment("Container error"));
    });
}

TEST_F(ArchivedFileTest, ATraversalThatFailsFailsTheListing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator does not fail under an address-space limit";
#endif
    // fts_read ends with an error number only when it cannot allocate (with no change of
    // directory nothing else stops it), so the walk runs under an address-space limit that leaves
    // no room for the entries of one large folder.
    const std::string many = archiveFolder(kFolderA, "Many");
    // The names have 35 to 39 characters and come to over 570000 bytes together, before the
    // structure that fts allocates for each entry. Reading this one folder is therefore meant to
    // outgrow the 1 MB allowance.
    for (int i = 0; i < 15000; ++i) {
        int fd = open((many + "/an-archived-file-with-a-long-name-" + std::to_string(i)).c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    // First the bare traversal, to see that the limit makes it fail here at all.
    const std::string bare = underAddressSpaceLimit([&] {
        // fts_open takes an array of non-const strings that ends with a null pointer, hence the
        // local copy of the root.
        std::string path = root;
        char *roots[] = {path.data(), nullptr};
        FTS *tree = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
        if (!tree) return std::string("no traversal");
        int err = 0;
        for (;;) {
            // fts_read returns null both at the end of the tree and on an error. Only errno tells
            // them apart, and it must be cleared before the call because an earlier value could
            // remain.
            errno = 0;
            if (!fts_read(tree)) {
                err = errno;
                break;
            }
        }
        fts_close(tree);
        // The error number was saved before fts_close could change errno. A traversal that reaches
        // its end returns "0", which leads to the skip below.
        return std::to_string(err);
    });
    if (bare != std::to_string(ENOMEM))
        GTEST_SKIP() << "the address-space limit does not stop fts here: " << bare;

    const std::string report = underAddressSpaceLimit([&] {
        // The capture has to live in the child, where the messages are logged; the parent's memory
        // never sees them.
        orl::log::ScopedCapture capture;
        ErrorRef error;
        // Nothing in the folder is named x, so an empty list would be the normal answer. A walk
        // cut short must not be mistaken for it.
        auto files = container->archivedFilesMatchingPath("Many/x", &error);
        if (files) return std::string("listed");
        if (!error) return std::string("no error");
        // The error object cannot cross the pipe, so its fields are joined with '|' into one line
        // that the parent compares as a whole.
        return error->domain() + "|" + std::to_string(error->code()) + "|" +
               error->localizedDescription().value_or("") + "|" + error->filePath().value_or("") + "|" +
               (capture.sink().contains(Level::Debug,
                                        "Container error for path " + root + ": fts_read() failed")
                    ? "logged"
                    : "not logged");
    });
    EXPECT_EQ(report, std::string(orl::kPOSIXErrorDomain) + "|" + std::to_string(ENOMEM) +
                          "|fts_read() failed|" + root + "|logged");
}

TEST_F(ArchivedFileTest, ListingByContainerDirectory) {
    const std::string a = archive(kFolderA, "Library/Preferences/x.plist");
    ErrorRef error;
    auto files = ORLContainerArchivedFile::archivedFilesWithPathInContainerDirectory(
        "Library/Preferences/X.plist", containerDir, &error);
    ASSERT_TRUE(files) << error->summary();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0]->absolutePath(), a);
    // The listing was given a directory and no container object, so its files have none to refer
    // to.
    EXPECT_EQ((*files)[0]->container(), nullptr);

    // An empty path and a relative one are both refused as invalid input. The second names the
    // fixture's container directory without its leading temporary path, so it is not absolute.
    for (const char *path : {"", "home/Library/Containers/com.example.App"}) {
        ErrorRef refused;
        EXPECT_FALSE(
            ORLContainerArchivedFile::archivedFilesWithPathInContainerDirectory("x", path, &refused));
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->domain(), orl::kPOSIXErrorDomain);
        EXPECT_EQ(refused->code(), orl::kPOSIXInvalidInputCode);
    }
    ErrorRef noContainer;
    // A null container is reported through the error like the bad paths above, with the same code,
    // instead of giving an empty list.
    EXPECT_FALSE(ORLContainerArchivedFile::archivedFilesWithPath("x", nullptr, &noContainer));
    ASSERT_TRUE(noContainer);
    EXPECT_EQ(noContainer->code(), orl::kPOSIXInvalidInputCode);
}

} // namespace
