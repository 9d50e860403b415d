/*
 * Makes bookmarks of real files in temporary folders, then moves, replaces or edits things and
 * checks what resolving gives back. A document can be reached at its recorded path, through its
 * file handle or by a bounded search of the home, and the tests set up each way separately. Which
 * way is open depends on the privileges of the process, so some tests drop them and others skip
 * where the system does not offer what they need. Bookmarks are made before the document moves,
 * because making one needs the path to exist.
 */
#include <orl/Bookmark.h>

#include <orl/HomeDirectoryOverride.h>

#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace orl;
using orl::test::TempDir;

namespace {

// Records a failure without stopping, since a gtest assertion that returns cannot be used in a
// function with a result. The caller then gets empty data, which does not resolve.
PlistData bookmarkFor(const std::string &path) {
    ErrorRef error;
    auto data = Bookmark::bookmarkDataForPath(path, &error);
    EXPECT_TRUE(data) << (error ? error->summary() : "");
    return data.value_or(PlistData{});
}

// Decodes a bookmark, sets one entry and encodes it again, leaving the other entries valid so that
// a test reaches just the check it is about. The data must hold a dictionary, as the result of
// parsing is used without a test.
PlistData withEntry(const PlistData &data, const std::string &key, const PlistValue &value) {
    auto parsed = PropertyList::fromData(data);
    PlistDictionary dict = *parsed->asDictionary();
    dict.set(key, value);
    return *PropertyList::toData(PlistValue(dict), PlistFormat::Binary);
}

bool fileHandlesUsable(const std::string &dir) {
    // open_by_handle_at needs CAP_DAC_READ_SEARCH; the file system must give handles too.
    ErrorRef error;
    auto data = Bookmark::bookmarkDataForPath(dir, &error);
    if (!data) return false;
    auto parsed = PropertyList::fromData(*data);
    // A bookmark of this very folder shows whether handles are given here: without the entry there
    // is nothing to open by, whatever the privileges.
    if (!parsed->asDictionary()->find("FileHandle")) return false;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line holds the effective capabilities as a hexadecimal mask after the 7 characters
        // of its label. The capability has number 2, so a mask of 4 shifted right by 2 gives 1,
        // and a mask of 3 gives 0.
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> 2) & 1; // CAP_DAC_READ_SEARCH
    }
    return false;
}

} // namespace

TEST(BookmarkTest, ResolvesAtItsRecordedPath) {
    TempDir tmp;
    const std::string doc = tmp.write("Documents/Letter.txt", "dear");
    // Starts as true so that the false expected below must have been written by the call.
    bool stale = true;
    ErrorRef error;
    auto url = Bookmark::resolveBookmarkData(
        bookmarkFor(doc), BookmarkResolutionWithoutUI | BookmarkResolutionWithoutMounting, &stale, &error);
    ASSERT_TRUE(url) << error->summary();
    EXPECT_EQ(url->path(), doc);
    EXPECT_FALSE(stale);
}

TEST(BookmarkTest, AnotherFileAtTheRecordedPathIsNotTheDocument) {
    TempDir tmp;
    const std::string doc = tmp.write("Letter.txt", "dear");
    const PlistData data = bookmarkFor(doc);
    ASSERT_EQ(::unlink(doc.c_str()), 0);
    // A file system may hand out a freed inode number again at once. This file is there to take
    // it, so that the new Letter.txt gets a different one and can be told from the original.
    tmp.write("keep-inode-busy", "x");
    tmp.write("Letter.txt", "an impostor");
    // Without a usable file handle the bookmark no longer resolves: the inode differs.
    ErrorRef error;
    auto url = Bookmark::resolveBookmarkData(data, 0, nullptr, &error);
    if (url) {
        // With a handle, only a live file of the recorded inode may be returned; the original is gone.
        FAIL() << "resolved to " << url->path();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kHostErrorDomain);
    EXPECT_EQ(error->code(), 4);
    EXPECT_EQ(error->localizedDescription(), "bookmark does not resolve");
    // The error names the recorded path, although a file does exist there.
    EXPECT_EQ(error->filePath(), doc);
}

TEST(BookmarkTest, FindsADocumentMovedOnItsVolumeThroughItsFileHandle) {
    TempDir tmp;
    const std::string doc = tmp.write("Drafts/Letter.txt", "dear");
    if (!fileHandlesUsable(tmp.path())) GTEST_SKIP() << "no file handles here or no CAP_DAC_READ_SEARCH";
    const PlistData data = bookmarkFor(doc);
    const std::string moved = tmp.mkdir("Archive") + "/Letter (old).txt";
    // A rename within one file system keeps the inode and its handle, so only the recorded path
    // becomes wrong. The document is still found, and the stale flag tells that the bookmark no
    // longer describes where it lies.
    ASSERT_EQ(::rename(doc.c_str(), moved.c_str()), 0);

    bool stale = false;
    ErrorRef error;
    auto url = Bookmark::resolveBookmarkData(data, 0, &stale, &error);
    ASSERT_TRUE(url) << error->summary();
    EXPECT_EQ(url->path(), moved);
    EXPECT_TRUE(stale);
}

TEST(BookmarkTest, AMovedDocumentIsNotFoundWithoutThePrivilegeToOpenHandles) {
    TempDir tmp;
    const std::string doc = tmp.write("Letter.txt", "dear");
    const PlistData data = bookmarkFor(doc);
    ASSERT_EQ(::rename(doc.c_str(), tmp.sub("Moved.txt").c_str()), 0);
    // Only the resolving runs without privileges. The bookmark was made before and may hold a
    // valid handle, which is of no use to a process that may not open it.
    orl::test::runDroppingPrivileges([&] {
        ErrorRef error;
        EXPECT_FALSE(Bookmark::resolveBookmarkData(data, 0, nullptr, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 4);
    });
}

// Without the privilege to open by handle (a desktop user), a document moved within the home is
// found by the bounded search: next door, and under a folder higher up.
TEST(BookmarkTest, ANormalUserFindsADocumentMovedWithinTheHome) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    TempDir home;
    const std::string doc = home.write("Documents/Work/Letter.txt", "dear");
    const PlistData data = bookmarkFor(doc);
    home.mkdir("Documents/Archive/2024");
    home.mkdir("Music/Albums");
    home.write("Documents/Archive/other.txt", "x");
    // Each move starts where the last one ended, while the bookmark keeps recording
    // Documents/Work/Letter.txt. The places lie ever further from it: the same folder under a new
    // name, two levels below a neighbouring folder, then a branch that shares only the home.
    const struct {
        const char *to;
    } moves[] = {
        {"Documents/Work/Renamed.txt"}, {"Documents/Archive/2024/Letter.txt"}, {"Music/Albums/Letter.txt"}};
    std::string at = doc;
    for (const auto &move : moves) {
        const std::string to = home.sub(move.to);
        ASSERT_EQ(::rename(at.c_str(), to.c_str()), 0) << move.to;
        at = to;
        orl::test::runDroppingPrivileges([&] {
            bool stale = false;
            ErrorRef error;
            auto url = Bookmark::resolveBookmarkDataInHome(data, 0, home.path(), {}, &stale, &error);
            ASSERT_TRUE(url) << move.to << ": " << (error ? error->summary() : "");
            EXPECT_EQ(url->path(), to);
            EXPECT_TRUE(stale);
            // The process's home by default.
            orl::setHomeDirectoryOverride(home.path());
            // The override makes the temporary folder the home of the process, so the call without
            // a home argument must search the same tree.
            url = Bookmark::resolveBookmarkData(data, 0, nullptr, nullptr);
            ASSERT_TRUE(url) << move.to;
            EXPECT_EQ(url->path(), to);
        });
    }
}

// The search reads no more entries and enters no deeper folders than its limits say, and never
// follows a link out of the home.
TEST(BookmarkTest, TheSearchKeepsToItsLimitsAndFollowsNoLink) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    TempDir home;
    const std::string doc = home.write("A/Letter.txt", "dear");
    const PlistData data = bookmarkFor(doc);
    home.mkdir("B");
    // Found after reading A (empty once moved), the home's two entries and B's one.
    ASSERT_EQ(::rename(doc.c_str(), home.sub("B/Letter.txt").c_str()), 0);
    // Three entries are just enough: A and B in the home and the letter in B. With 2 the search
    // stops before it reads the letter, and with depth 0 it may not enter B, however many entries
    // remain.
    const struct {
        size_t maxDepth, maxEntries;
        bool found;
    } cases[] = {{1, 3, true}, {1, 2, false}, {0, 100, false}, {8, 50000, true}};
    for (const auto &c : cases)
        orl::test::runDroppingPrivileges([&] {
            auto url = Bookmark::resolveBookmarkDataInHome(data, 0, home.path(), {c.maxDepth, c.maxEntries});
            EXPECT_EQ(url.has_value(), c.found) << c.maxDepth << " " << c.maxEntries;
        });

    // Moved out of the home, to a folder that a link inside the home leads to.
    TempDir outside;
    ASSERT_EQ(::rename(home.sub("B/Letter.txt").c_str(), outside.sub("Letter.txt").c_str()), 0);
    // The document keeps its inode and is reachable through this link, so a search that followed
    // links would find it. The expected failure therefore shows that the link was not entered.
    ASSERT_EQ(::symlink(outside.path().c_str(), home.sub("B/link").c_str()), 0);
    orl::test::runDroppingPrivileges([&] {
        ErrorRef error;
        EXPECT_FALSE(Bookmark::resolveBookmarkDataInHome(data, 0, home.path(), {}, nullptr, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 4);
    });
}

TEST(BookmarkTest, MalformedDataIsAnErrorNeverACrash) {
    TempDir tmp;
    const PlistData good = bookmarkFor(tmp.write("a", "x"));
    // Well formed except for its length: 4096 bytes, where a Linux file handle has at most 128. It
    // must be refused by its size before the bytes are used as a handle.
    const PlistData badHandle =
        withEntry(good, "FileHandle",
                  PlistValue(PlistDictionary{{"MountId", PlistValue(uint64_t{1})},
                                             {"HandleType", PlistValue(uint64_t{1})},
                                             {"HandleBytes", PlistValue(PlistData(4096, 7))}}));
    // The garbage row begins with the signature of a binary property list, so looking at the
    // signature alone would not refuse it. The rows made with withEntry spoil one entry each, and
    // the detail shows which check refused them. The last row is one byte over the limit and is no
    // property list either; its detail shows that the size is checked before parsing.
    const struct {
        const char *name;
        PlistData data;
        const char *detail;
    } cases[] = {
        {"empty", {}, "not a property list"},
        {"garbage", PlistData{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3}, "not a property list"},
        {"array", *PropertyList::toData(PlistValue(PlistArray{}), PlistFormat::Binary), "not a dictionary"},
        {"other kind", withEntry(good, "BookmarkKind", PlistValue("x")), "not a bookmark"},
        {"version 2", withEntry(good, "BookmarkVersion", PlistValue(uint64_t{2})), "unsupported version"},
        {"relative path", withEntry(good, "Path", PlistValue("a/b")), "the path is not absolute"},
        {"inode a string", withEntry(good, "Inode", PlistValue("1")), "no device and inode"},
        {"handle not a dictionary", withEntry(good, "FileHandle", PlistValue(true)),
         "the file handle is not a dictionary"},
        {"handle too large", badHandle, "the file handle has the wrong size"},
        {"too large", PlistData(kBookmarkMaxSize + 1, 'x'), "larger than the limit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ErrorRef error;
        EXPECT_FALSE(Bookmark::resolveBookmarkData(c.data, 0, nullptr, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kHostErrorFileReadCorruptFile);
        EXPECT_EQ(error->localizedDescription(), std::string("bookmark data is malformed: ") + c.detail);
    }
}

TEST(BookmarkTest, MakingOneNeedsAnAbsolutePathToSomething) {
    TempDir tmp;
    ErrorRef error;
    // EINVAL rather than ENOENT shows that the path is refused for its form, not because nothing
    // was found there.
    EXPECT_FALSE(Bookmark::bookmarkDataForPath("relative/x", &error));
    EXPECT_EQ(error->code(), EINVAL);
    EXPECT_FALSE(Bookmark::bookmarkDataForPath(tmp.sub("missing"), &error));
    EXPECT_EQ(error->code(), ENOENT);
}
