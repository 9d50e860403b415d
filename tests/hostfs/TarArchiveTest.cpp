// Writing and extracting container archives: a round trip keeps the tree, and extraction refuses
// every hostile entry of a table of archives built here with libarchive, making nothing outside
// its target.
#include "hostfs/TarArchive.h"

#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using orl::test::TempDir;

// One archive member as writeArchive stores it. A non-empty hardlink makes it a hard link whatever
// type says; such an entry must keep content empty, because its size is declared as 0.
struct Entry {
    std::string name;
    mode_t type = AE_IFREG;
    std::string content;    // for files
    std::string linkTarget; // for symbolic links
    std::string hardlink;   // a hard-link entry to this name
    mode_t perm = 0644;
};

Entry fileEntry(std::string name, std::string content, mode_t perm = 0644) {
    Entry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.perm = perm;
    return e;
}
Entry dir(std::string name) {
    Entry e;
    e.name = std::move(name);
    e.type = AE_IFDIR;
    e.perm = 0755;
    return e;
}
Entry link(std::string name, std::string target) {
    Entry e;
    e.name = std::move(name);
    e.type = AE_IFLNK;
    e.linkTarget = std::move(target);
    return e;
}
Entry special(std::string name, mode_t type) {
    Entry e;
    e.name = std::move(name);
    e.type = type;
    return e;
}
Entry hardLink(std::string name, std::string to) {
    Entry e;
    e.name = std::move(name);
    e.hardlink = std::move(to);
    return e;
}

// Writes `entries` as a zstd-compressed pax tar at `path`.
void writeArchive(const std::string &path, const std::vector<Entry> &entries) {
    // A failed ASSERT returns from this helper alone: the calling test is marked failed but still
    // runs on with whatever archive was written so far.
    struct archive *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_add_filter_zstd(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto &e : entries) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.linkTarget.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
        // The size goes into the header, which precedes the data, so it must be known here.
        // "alpha" would declare 5; folders, links, devices and hard links declare 0 and have no
        // data after them.
        archive_entry_set_size(entry,
                               e.type == AE_IFREG && e.hardlink.empty() ? int64_t(e.content.size()) : 0);
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
        if (e.type == AE_IFREG && !e.content.empty()) {
            ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()), ssize_t(e.content.size()));
        }
        archive_entry_free(entry);
    }
    // Closing writes out what the compressor still holds, so a late write error shows up here and
    // is checked before the handle is freed.
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// Gives each test a target folder with a sibling named outside, so that a path climbing one level
// out of target can reach a real folder whose content is then compared.
class TarArchiveTest : public ::testing::Test {
  protected:
    // Must stay the first member: the initialisers of outside and target call it, and members are
    // initialised in the order of their declaration.
    TempDir tmp;
    std::string outside = tmp.mkdir("outside");
    std::string target = tmp.mkdir("target");

    // Reads target at the time of the call, so a test can point it at another folder between
    // extractions. The descriptors are closed whether or not the extraction succeeds, and report
    // may be null when only the refusal matters.
    bool extract(const std::string &archivePath, orl::tar::ExtractReport *report, ErrorRef *error,
                 const orl::tar::Limits &limits = {}) {
        int in = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
        int folder = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool ok = orl::tar::extractTree(in, folder, target, limits, {}, report, error);
        ::close(in);
        ::close(folder);
        return ok;
    }
};

// The tree is stored under the name "top" but its content lands directly in target: the name comes
// back in topName, and the two snapshots can be compared without shifting any path.
TEST_F(TarArchiveTest, RoundTripKeepsFilesFoldersModesAndInsideLinks) {
    const std::string source = tmp.mkdir("source/top");
    tmp.write("source/top/Data/a.txt", "alpha");
    // 300000 bytes is no multiple of tar's 512-byte block (585 blocks and 480 bytes), so the
    // padding after the data has to be skipped correctly as well.
    tmp.write("source/top/Data/deep/b/c.bin", std::string(300000, 'x'));
    // No file path implies this folder, so it survives only if folders are stored as entries of
    // their own.
    tmp.mkdir("source/top/Data/empty");
    // chmod ignores the umask, so the mode is exactly 0640 in any environment.
    ASSERT_EQ(::chmod((source + "/Data/a.txt").c_str(), 0640), 0);
    // Resolved from Data, the link leads to Data/deep/b inside the tree, so it has to be kept and
    // droppedLinks has to stay empty.
    ASSERT_EQ(::symlink("deep/b", (source + "/Data/inside").c_str()), 0);
    const std::string file = tmp.sub("tree.tar.zst");
    int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int folder = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    orl::tar::WriteStats stats;
    ErrorRef error;
    ASSERT_TRUE(orl::tar::writeTree(folder, source, "top", out, {}, &stats, &error)) << error->summary();
    ::close(out);
    ::close(folder);
    // Only file content counts: 5 bytes of "alpha" and the 300000 of c.bin. Folders, the link and
    // tar headers add nothing.
    EXPECT_EQ(stats.bytes, 5u + 300000u);

    orl::tar::ExtractReport report;
    ASSERT_TRUE(extract(file, &report, &error)) << error->summary();
    EXPECT_EQ(report.topName, "top");
    EXPECT_TRUE(report.droppedLinks.empty());
    EXPECT_EQ(orl::test::snapshotTree(target), orl::test::snapshotTree(source));
}

TEST_F(TarArchiveTest, StripsSpecialModeBitsAndDropsLinksThatLeave) {
    const std::string file = tmp.sub("a.tar.zst");
    // The target of top/ok holds ".." and passes through a folder that is not in the archive, yet
    // it ends at top/tool; a link is dropped for where it leads, not for the dots in it.
    writeArchive(file,
                 {dir("top/"), fileEntry("top/tool", "#!/bin/sh\n", 06755), fileEntry("top/locked", "x", 0),
                  link("top/up", "../../outside"), link("top/abs", "/etc"), link("top/ok", "sub/../tool")});
    orl::tar::ExtractReport report;
    ErrorRef error;
    ASSERT_TRUE(extract(file, &report, &error)) << error->summary();
    struct stat st;
    ASSERT_EQ(::lstat((target + "/tool").c_str(), &st), 0);
    // 06755 loses set-user-ID (04000) and set-group-ID (02000) and leaves 0755. The mask keeps
    // those bits in the comparison while removing the file type.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::getuid());
    ASSERT_EQ(::lstat((target + "/locked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u); // the owner keeps read and write
    // lstat looks at the link itself, so -1 means that no link was made, not merely that its
    // target is missing.
    EXPECT_EQ(::lstat((target + "/up").c_str(), &st), -1);
    EXPECT_EQ(::lstat((target + "/abs").c_str(), &st), -1);
    ASSERT_EQ(::lstat((target + "/ok").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Dropped links are reported in archive order, by their name below the top folder and with the
    // target as it was stored.
    std::vector<std::pair<std::string, std::string>> dropped{{"up", "../../outside"}, {"abs", "/etc"}};
    EXPECT_EQ(report.droppedLinks, dropped);
}

// An archive to be refused, with the part of the error text that names the broken rule.
struct HostileCase {
    const char *label;
    std::vector<Entry> entries;
    const char *reason;
};

TEST_F(TarArchiveTest, RefusesHostileEntries) {
    const std::string big(2 << 20, 'b');
    // Apart from "too many entries", no case holds more than three entries, so maxEntries cannot
    // refuse it before the rule under test does. A link that stays inside the tree still may not
    // carry entries beneath it.
    const std::vector<HostileCase> cases = {
        {"absolute path", {fileEntry("/top/x", "x")}, "its name is absolute"},
        {"dot-dot", {dir("top/"), fileEntry("top/../x", "x")}, "its name holds \"..\""},
        {"dot-dot below", {fileEntry("top/a/../../outside/x", "x")}, "its name holds \"..\""},
        {"file through a link that leaves",
         {dir("top/"), link("top/l", "../outside"), fileEntry("top/l/x", "x")},
         "it lies beneath the link \"l\""},
        {"file through a link inside",
         {dir("top/d/"), link("top/l", "d"), fileEntry("top/l/x", "x")},
         "it lies beneath the link \"l\""},
        {"character device",
         {dir("top/"), special("top/null", AE_IFCHR)},
         "only files, folders and symbolic links are imported"},
        {"FIFO",
         {dir("top/"), special("top/pipe", AE_IFIFO)},
         "only files, folders and symbolic links are imported"},
        {"hard link", {fileEntry("top/a", "a"), hardLink("top/b", "top/a")}, "hard links are not imported"},
        {"huge size", {dir("top/"), fileEntry("top/big", big)}, "it is too large"},
        {"duplicate name",
         {fileEntry("top/a", "one"), fileEntry("top/a", "two")},
         "an earlier entry has the same name"},
        {"duplicate folder", {dir("top/d/"), dir("top/d/")}, "an earlier entry has the same name"},
        {"second top folder",
         {fileEntry("top/a", "a"), fileEntry("other/b", "b")},
         "it lies outside the top folder \"top\""},
        {"too many entries",
         {fileEntry("top/1", "1"), fileEntry("top/2", "2"), fileEntry("top/3", "3"), fileEntry("top/4", "4")},
         "the archive has too many entries"},
        {"file where a folder is needed",
         {fileEntry("top/f", "f"), fileEntry("top/f/x", "x")},
         "\"f\" on its way is not a folder"},
    };
    orl::tar::Limits limits;
    // 1 << 20 is 1048576 bytes, half the size of big, while the other contents are a byte or a few
    // long.
    limits.maxEntrySize = 1 << 20;
    limits.maxEntries = 3;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A folder of its own for each case, so nothing an earlier case left behind can cause or
        // hide a refusal.
        target = tmp.mkdir("target" + std::to_string(++n));
        const std::string file = tmp.sub("hostile" + std::to_string(n) + ".tar.zst");
        writeArchive(file, c.entries);
        ErrorRef error;
        ASSERT_FALSE(extract(file, nullptr, &error, limits));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
        EXPECT_EQ(error->code(), 100022);
        // All refusals share one domain and code, so only the text shows that the intended rule
        // was the one that fired.
        EXPECT_NE(error->localizedDescription().value_or("").find(c.reason), std::string::npos)
            << error->summary();
        // Compares with an empty folder to show that nothing was written through a link or "..".
        // What a refused archive leaves in target is not checked.
        EXPECT_EQ(orl::test::snapshotTree(outside), orl::test::snapshotTree(tmp.mkdir("empty")));
    }
}

TEST_F(TarArchiveTest, RefusesWhatIsNoArchive) {
    const std::string file = tmp.write("junk.tar.zst", std::string(4096, 'j'));
    ErrorRef error;
    ASSERT_FALSE(extract(file, nullptr, &error));
    EXPECT_EQ(error->code(), 100022);
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the message is left open.
    EXPECT_EQ(error->localizedDescription().value_or("").rfind("cannot read the archive: ", 0), 0u)
        << error->summary();
}

} // namespace
