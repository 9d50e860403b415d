// Archiving items before they are replaced (backupFile), the archive folder's name, and
// restoring archived items (restoreFile).
#include <orl/Log.h>
#include <orl/ORLContainerArchivedFile.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "support/FaultInjectingFileManager.h"
#include "support/FileStatus.h"
#include "support/MutableContainerFixture.h"
#include "support/RunOf.h"
#include "support/TempDir.h"
#include "support/TestMutableContainer.h"
#include "support/TreeSnapshot.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <ctime>
#include <functional>
#include <regex>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::test::exists;
using orl::test::modeOf;

using orl::log::Level;
using orl::test::FaultInjectingFileManager;
using orl::test::readFile;
using orl::test::TempDir;
using orl::test::TestMutableContainer;
using Op = FaultInjectingFileManager::Operation;

// Gives "" for a null error as well as for one without a description, so it can be streamed into a
// failure message without a check.
std::string description(const ErrorRef &error) {
    return error ? error->localizedDescription().value_or("") : "";
}

class BackupTest : public orl::test::MutableContainerFixture {
  protected:
    // Asked of the container each time, because the folder changes with startNewArchiveFolder and
    // when a backup finds its name already taken. A test that needs the earlier folder has to keep
    // the string.
    std::string archive() const { return container->backupURL()->path(); }
    std::string inData(const std::string &relative) const { return data + "/" + relative; }
    // Uses the fixture's file manager unless another is given, which is how a test puts a
    // fault-injecting one in its place.
    bool backup(const std::string &path, ErrorRef *error = nullptr, HostFileManager *manager = nullptr) {
        return container->backupFile(orl::URL::fileURLWithPath(path), manager ? *manager : *fm, error);
    }
};

TEST(ArchiveFolderName, StampZoneAndRandomNumber) {
    // Read the same clock as the stamp: time() may lag the precise clock by a tick.
    auto now = [] {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<time_t>(ts.tv_sec);
    };
    // The two readings bracket the call, so the test also holds when the second changes in
    // between.
    const time_t before = now();
    const std::string path = ORLMutableContainer::backupPath("/c");
    const time_t after = now();
    std::smatch m;
    // Group 1 is the date and time, group 2 the zone offset and group 3 the random number in
    // hexadecimal. The two digits after the dot are matched but not captured, since the clock
    // readings are compared in whole seconds.
    ASSERT_TRUE(
        std::regex_match(path, m, std::regex(R"(/c/OldData/(\d{8}T\d{6})\.\d{2}([+-]\d{4})-([0-9a-f]{8,}))")))
        << path;
    // The stamp is local time, between the two readings of the clock, with the local zone offset.
    auto local = [](time_t t, const char *format) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char buffer[32];
        return std::string(buffer, strftime(buffer, sizeof buffer, format, &tm));
    };
    // Both strings have the same fixed width with the largest unit first, so comparing them as
    // text orders them by time.
    EXPECT_LE(local(before, "%Y%m%dT%H%M%S"), m[1].str());
    EXPECT_GE(local(after, "%Y%m%dT%H%M%S"), m[1].str());
    EXPECT_EQ(m[2].str(), local(after, "%z"));
    // The number fits in 31 bits, so its largest value, 7fffffff, takes eight digits; the
    // pattern's minimum of eight means that smaller ones are padded with zeros.
    EXPECT_LE(std::stoull(m[3].str(), nullptr, 16), 0x7fffffffull);
    // Every call draws a new number.
    EXPECT_NE(ORLMutableContainer::backupPath("/c"), ORLMutableContainer::backupPath("/c"));
}

TEST_F(BackupTest, TwoObjectsNeverShareAnArchiveFolderNorRemoveWhatTheOtherArchived) {
    // A second object of the same container whose archive folder is named like the first's.
    auto other = orl::test::TestMutableContainer::make(home, containerPath);
    // Only the name is shared at this point. The folder itself comes into being with the first
    // object's backup below, and that is what makes the name taken for the second.
    other->setArchiveFolder(archive());
    ORLContainerFileManager otherFm(other);
    const std::string item = inData("Documents/x.txt");
    // tmp.write takes a path relative to the temporary folder, so its path and the slash after it
    // (the + 1) are cut off.
    tmp.write(item.substr(tmp.path().size() + 1), "first");
    ASSERT_TRUE(backup(item));
    tmp.write(item.substr(tmp.path().size() + 1), "second");
    ErrorRef error;
    ASSERT_TRUE(other->backupFile(orl::URL::fileURLWithPath(item), otherFm, &error)) << error->summary();
    EXPECT_EQ(readFile(archive() + "/Documents/x.txt"), "first") << "the first object's copy stays";
    // Has to be read after the backup, since that call is what gives the second object its new
    // folder name.
    const std::string theirs = other->backupURL()->path();
    EXPECT_NE(theirs, archive()) << "a folder that exists is not taken: a new number is drawn";
    // Cuts at the last '-' because a zone offset such as -0500 brings a '-' of its own. What comes
    // before it must match, so only the random number was drawn again.
    EXPECT_EQ(theirs.substr(0, theirs.rfind('-')), archive().substr(0, archive().rfind('-')));
    EXPECT_EQ(readFile(theirs + "/Documents/x.txt"), "second");
    // One object's own older copy is still replaced by its newer one.
    tmp.write(item.substr(tmp.path().size() + 1), "third");
    ASSERT_TRUE(backup(item));
    EXPECT_EQ(readFile(archive() + "/Documents/x.txt"), "third");
    EXPECT_EQ(readFile(theirs + "/Documents/x.txt"), "second");
}

// Archives several items through one container object and follows where each copy lands, first
// within one archive folder and then across a change of folder.
TEST_F(BackupTest, MovesItemsIntoOneArchiveFolderUnderTheirRelativePaths) {
    orl::log::ScopedCapture capture;
    const std::string prefs = inData("Library/Preferences/x.plist");
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/x.plist", "first");
    tmp.write("home/Library/Containers/com.example.App/Data/Documents/notes/a.txt", "a");
    EXPECT_FALSE(exists(containerPath + "/OldData")) << "the archive folder is made with the first item";

    ASSERT_TRUE(backup(prefs));
    // A folder is archived as a whole: notes goes over with a.txt in it, and no separate call is
    // needed for its content.
    ASSERT_TRUE(backup(inData("Documents/notes")));
    EXPECT_FALSE(exists(prefs));
    EXPECT_FALSE(exists(inData("Documents/notes")));
    EXPECT_EQ(readFile(archive() + "/Library/Preferences/x.plist"), "first");
    EXPECT_EQ(readFile(archive() + "/Documents/notes/a.txt"), "a");
    // The folders made on the way to an archived item are open to their owner alone. modeOf also
    // returns the type bits, which the mask removes.
    EXPECT_EQ(modeOf(archive() + "/Library/Preferences") & 07777, 0700u);
    EXPECT_TRUE(capture.sink().contains(Level::Debug, "backupFile: moved " + prefs + " to " + archive() +
                                                          "/Library/Preferences/x.plist"));

    // A newer archive of the same path replaces the older one in the same folder.
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/x.plist", "second");
    ASSERT_TRUE(backup(prefs));
    EXPECT_EQ(readFile(archive() + "/Library/Preferences/x.plist"), "second");
    // The snapshot counts OldData itself. A ninth entry would mean that the older x.plist had been
    // kept beside the newer one or that a second archive folder had been made.
    EXPECT_EQ(orl::test::snapshotTree(containerPath + "/OldData").size(), 8u)
        << "OldData, one folder, Library, Preferences, x.plist, Documents, notes, a.txt";

    // After a save the next copy goes to a new folder; the old one keeps its copy.
    const std::string first = archive();
    container->startNewArchiveFolder();
    ASSERT_NE(archive(), first);
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/x.plist", "third");
    ASSERT_TRUE(backup(prefs));
    EXPECT_EQ(readFile(first + "/Library/Preferences/x.plist"), "second");
    EXPECT_EQ(readFile(archive() + "/Library/Preferences/x.plist"), "third");
}

// The item is examined before any archive folder is made, so a missing one fails with ENOENT and
// leaves no empty OldData behind.
TEST_F(BackupTest, MissingItemIsPosixNoSuchFile) {
    ErrorRef error;
    EXPECT_FALSE(backup(inData("nothing/here"), &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, ENOENT)) << error->summary();
    EXPECT_TRUE(error->userInfo().empty()) << "not a permission error: no report";
    EXPECT_FALSE(exists(containerPath + "/OldData"));
}

TEST_F(BackupTest, LinksAndSpecialFilesAreRemovedNotArchived) {
    orl::log::ScopedCapture capture;
    const std::string target = tmp.write("home/Library/Containers/com.example.App/Data/target", "kept");
    const std::string link = inData("link");
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    ASSERT_TRUE(backup(link));
    EXPECT_FALSE(exists(link));
    // The link itself was removed and not followed: the file it pointed to still has its content.
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_FALSE(exists(containerPath + "/OldData"));
    // The logged mode is the whole st_mode in hexadecimal: 0xa000 for a symbolic link plus 0x1ff,
    // which is 0777.
    EXPECT_TRUE(capture.sink().contains(Level::Info, "backupFile: unlinked " + link + "; mode: 0xa1ff"));

    // Also in the home directory outside the container.
    const std::string fifo = home + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(backup(fifo));
    EXPECT_FALSE(exists(fifo));
    // Here 0x1000 marks a FIFO and 0x180 is the 0600 given to mkfifo.
    EXPECT_TRUE(capture.sink().contains(Level::Info, "backupFile: unlinked " + fifo + "; mode: 0x1180"));
}

// For a regular file outside the data directory backupFile returns true and does nothing, so
// success does not tell a caller that the item was moved. Container.plist counts as outside too:
// it lies in the container, but beside Data and not in it.
TEST_F(BackupTest, ItemsOutsideTheDataDirectoryStayWhereTheyAre) {
    const std::string document = tmp.write("home/Documents/report.txt", "report");
    const std::string metadata = tmp.write("home/Library/Containers/com.example.App/Container.plist", "meta");
    ErrorRef error;
    EXPECT_TRUE(backup(document, &error));
    EXPECT_TRUE(backup(metadata, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(readFile(document), "report");
    EXPECT_EQ(readFile(metadata), "meta");
    EXPECT_FALSE(exists(containerPath + "/OldData"));
}

TEST_F(BackupTest, RefusedPaths) {
    struct Case {
        std::string path;
        std::string domain;
        int64_t code;
        std::string description;
    };
    // The messages hide user names: another user's home becomes /home/USER and the user's own
    // becomes ~. The trailing slash of the third path is gone from its message, so the path is
    // normalised before it is judged and printed.
    const Case cases[] = {
        {"/home/alice/secret", kORLContainerErrorDomain, ORLContainerErrorBackupFailed,
         "path \"/home/USER/secret\" not in user's home directory"},
        {data, orl::kHostErrorDomain, orl::kHostErrorFileWriteNoPermission,
         "backupFile: Invalid path: ~/Library/Containers/com.example.App/Data"},
        {data + "/", orl::kHostErrorDomain, orl::kHostErrorFileWriteNoPermission,
         "backupFile: Invalid path: ~/Library/Containers/com.example.App/Data"},
    };
    for (const auto &c : cases) {
        ErrorRef error;
        EXPECT_FALSE(backup(c.path, &error)) << c.path;
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(error->domain(), c.domain) << c.path;
        EXPECT_EQ(error->code(), c.code) << c.path;
        EXPECT_EQ(description(error), c.description);
    }
    EXPECT_TRUE(exists(data));

    // Without an archive folder nothing is moved.
    auto withoutArchive = TestMutableContainer::make(
        {.home = home, .containerPath = containerPath, .withArchiveFolder = false});
    const std::string file = tmp.write("home/Library/Containers/com.example.App/Data/file", "x");
    ErrorRef error;
    EXPECT_FALSE(withoutArchive->backupFile(orl::URL::fileURLWithPath(file), *fm, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ORLContainerErrorBackupFailed);
    EXPECT_EQ(readFile(file), "x");
}

// A path given in another form than the normal one is archived as the item it names, and one
// that comes back to the data directory is refused like the data directory itself.
TEST_F(BackupTest, PathsNotInNormalForm) {
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/x.plist", "x");
    tmp.mkdir("home/Library/Containers/com.example.App/Data/Documents");
    ErrorRef error;
    // The doubled slashes and the "." vanish before the relative path is taken, so the copy lies
    // at plain Library/Preferences/x.plist in the archive.
    ASSERT_TRUE(backup(data + "//Library/./Preferences//x.plist", &error)) << error->summary();
    EXPECT_FALSE(exists(inData("Library/Preferences/x.plist")));
    EXPECT_EQ(readFile(archive() + "/Library/Preferences/x.plist"), "x");

    // Both forms reduce to the data directory: Documents/.. steps into a folder that exists and
    // back out again.
    for (const std::string &back : {data + "/Documents/..", data + "/./Documents/../"}) {
        // The variable is shared by all the calls here; clearing it makes sure that the checks
        // below see this round's error.
        error.reset();
        EXPECT_FALSE(backup(back, &error)) << back;
        ASSERT_TRUE(error) << back;
        EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileWriteNoPermission)) << back;
        EXPECT_EQ(description(error), "backupFile: Invalid path: ~/Library/Containers/com.example.App/Data");
    }
    EXPECT_TRUE(exists(inData("Documents")));
}

TEST_F(BackupTest, FileWhereAnArchiveFolderMustGoIsReplaced) {
    const std::string file =
        tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/x.plist", "x");
    tmp.write(archive().substr(tmp.path().size() + 1) + "/Library/Preferences", "in the way");
    ASSERT_TRUE(backup(file));
    // modeOf returns the type bits along with the permissions, so S_ISDIR can be applied to it
    // directly.
    EXPECT_TRUE(S_ISDIR(modeOf(archive() + "/Library/Preferences")));
    EXPECT_EQ(readFile(archive() + "/Library/Preferences/x.plist"), "x");
}

// The archive folder is resolved once and kept open between calls; when it is removed meanwhile
// it is made anew, and when a link to another place stands there now, nothing goes through it.
TEST_F(BackupTest, ArchiveFolderRemovedBetweenCallsIsMadeAnewAndNeverFollowedOut) {
    // Three items from one folder, so each backup needs the same archive subfolder a, and the test
    // can change that subfolder between the calls.
    tmp.write(data.substr(tmp.path().size() + 1) + "/a/f1", "1");
    tmp.write(data.substr(tmp.path().size() + 1) + "/a/f2", "2");
    tmp.write(data.substr(tmp.path().size() + 1) + "/a/f3", "3");
    ErrorRef error;
    ASSERT_TRUE(backup(inData("a/f1"), &error)) << description(error);
    ASSERT_TRUE(fm->removeItem(archive() + "/a"));
    // The folder used for f1 is gone by now. Writing into a handle still held on it would lose f2,
    // so the container has to notice and make the folder again.
    ASSERT_TRUE(backup(inData("a/f2"), &error)) << description(error);
    EXPECT_EQ(readFile(archive() + "/a/f2"), "2");

    std::string outside = tmp.mkdir("outside");
    ASSERT_TRUE(fm->removeItem(archive() + "/a"));
    ASSERT_EQ(symlink(outside.c_str(), (archive() + "/a").c_str()), 0);
    // EXDEV is the answer when resolving the path would lead out of the archive through the link.
    // The refusal has to come before the move, so that f3 is still in place.
    EXPECT_FALSE(backup(inData("a/f3"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EXDEV) << description(error);
    EXPECT_EQ(readFile(inData("a/f3")), "3") << "the item stays where it was";
    // The snapshot counts the folder itself, so 1 means empty.
    EXPECT_EQ(orl::test::snapshotTree(outside).size(), 1u) << "nothing went through the link";
}

// Within one run the folder the items come from is resolved once; what the run itself changes
// is seen, what the application swaps meanwhile is never followed.
TEST_F(BackupTest, WithinOneRunTheSourceFolderFollowsTheRunsOwnChangesAndNeverALinkOut) {
    const std::string rel = data.substr(tmp.path().size() + 1);
    tmp.write(rel + "/x/a", "a");
    tmp.write(rel + "/x/b", "old b");
    const std::string outside = tmp.mkdir("outside");
    tmp.write("outside/c", "outside c");
    ErrorRef error;
    {
        // The run lasts as long as this object, which is why it sits in a block of its own: the
        // closing brace ends the run and the backup after it starts without what was resolved
        // here.
        auto run = orl::test::runOf(*container, *fm);
        ASSERT_TRUE(backup(inData("x/a"), &error)) << description(error);
        // The run's own file manager moves the folder away and a new one takes its name: the next
        // item is the new folder's.
        ASSERT_TRUE(fm->moveItem(inData("x"), inData("y"), &error)) << description(error);
        tmp.write(rel + "/x/b", "new b");
        ASSERT_TRUE(backup(inData("x/b"), &error)) << description(error);
        EXPECT_EQ(readFile(archive() + "/x/b"), "new b");
        EXPECT_EQ(readFile(inData("y/b")), "old b");

        // The application swaps the folder for a link out: the link is not followed.
        tmp.write(rel + "/x/c", "inside c");
        // Done with plain system calls, not through fm, so the run gets no notice of the swap.
        ASSERT_EQ(rename(inData("x").c_str(), inData("x.old").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), inData("x").c_str()), 0);
        // Either outcome is right. If the run still holds the real folder, now x.old, it archives
        // "inside c"; if it looks x up again, it meets the link and fails with EXDEV. In neither
        // case may the file in outside be touched.
        if (backup(inData("x/c"), &error))
            EXPECT_EQ(readFile(archive() + "/x/c"), "inside c");
        else
            EXPECT_EQ(error->code(), EXDEV) << description(error);
        EXPECT_EQ(readFile(outside + "/c"), "outside c");
    }
    // A new run finds the folder afresh: the link out is refused.
    tmp.write("outside/d", "outside d");
    // Outside the run x is looked up anew and is now a link to outside, so there is no real folder
    // left to fall back on and refusal is the one accepted result.
    EXPECT_FALSE(backup(inData("x/d"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EXDEV) << description(error);
    EXPECT_EQ(readFile(outside + "/d"), "outside d");
}

TEST_F(BackupTest, AllowEntriesOfTheAccessControlListStay) {
    const std::string file = tmp.write("home/Library/Containers/com.example.App/Data/shared.txt", "x");
    // Grants read to one more user by number. The mask makes the list sensitive to mode changes: a
    // chmod of the moved file to 0600 would turn it into mask::--- and fail the comparison below.
    acl_t acl = acl_from_text("u::rw-,u:4321:r--,g::r--,m::r--,o::---");
    ASSERT_TRUE(acl);
    int set = acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
    // Freed before the result is looked at, so the skip below leaks nothing.
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "this file system keeps no access-control lists";
    ASSERT_TRUE(backup(file));
    acl_t moved = acl_get_file((archive() + "/shared.txt").c_str(), ACL_TYPE_ACCESS);
    ASSERT_TRUE(moved);
    // The ',' separator puts all entries on one line, and without options they appear in their
    // long form, user:: instead of u::. The text and the list are both released with acl_free.
    char *text = acl_to_any_text(moved, nullptr, ',', 0);
    EXPECT_STREQ(text, "user::rw-,user:4321:r--,group::r--,mask::r--,other::---");
    acl_free(text);
    acl_free(moved);
}

// Failures of the file manager's steps, each with its log line and the report's auxiliary text.
TEST_F(BackupTest, FileManagerFailuresAreLoggedAndAnnotated) {
    const std::string file = inData("Library/Preferences/x.plist");
    // Puts the item back in the data directory. It is needed before each case, and once more
    // inside the last one, whose preparation archives the item.
    auto writeItem = [&] {
        tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/x.plist", "x");
    };
    // Arranges the fault for the archive folder `folder`; returns the expected log line.
    using Arrange = std::function<std::string(FaultInjectingFileManager &, const std::string &folder)>;
    // One failing step: arrange sets up the fault and returns the log line to expect, code is what
    // the caller gets, and aux is the sentence added to the description.
    struct Case {
        const char *name;
        Arrange arrange;
        int64_t code;
        std::string aux;
    };
    // The code depends on the step as well as on the cause. EACCES gives 513 when a folder cannot
    // be made or a file in its place cannot be removed, but 516 when the older copy cannot be
    // removed. EIO on the move gives 512.
    const Case cases[] = {
        {"archive folder cannot be made",
         [&](FaultInjectingFileManager &f, const std::string &folder) {
             f.failEveryCall(Op::CreateDirectory, EACCES);
             return "backupFile: creating backup path failed (HostFileServices/513): " + folder;
         },
         513, "backupFile: creating backup path failed."},
        {"regular file on the way to the archive folder",
         [&](FaultInjectingFileManager &, const std::string &folder) {
             // Puts a regular file at Library, one level above the folder needed. No fault is
             // injected: a file higher up on the way is not replaced, so making Preferences below
             // it fails by itself.
             tmp.write(orl::path::deletingLastComponent(folder).substr(tmp.path().size() + 1), "in the way");
             return "backupFile: creating backup path failed (HostFileServices/512): " + folder;
         },
         512, "backupFile: creating backup path failed."},
        {"non-folder in the archive cannot be removed",
         [&](FaultInjectingFileManager &f, const std::string &folder) {
             // Here the file stands at Preferences itself, the place where the folder must go.
             // That one would be removed to make room, and the fault stops exactly that step.
             tmp.write(folder.substr(tmp.path().size() + 1), "in the way");
             f.failEveryCall(Op::Remove, EACCES);
             return "backupFile: removing non directory file at backupParentDir failed "
                    "(HostFileServices/513): " +
                    folder;
         },
         513, "backupFile: removing non directory file at backupParentDir failed."},
        {"move fails",
         [&](FaultInjectingFileManager &f, const std::string &folder) {
             f.failEveryCall(Op::Move, EIO);
             return "backupFile: moving file to be backed-up failed (HostFileServices/512); source: " + file +
                    ", dest: " + folder + "/x.plist";
         },
         512, "backupFile: moving file to be backed-up failed."},
        {"older copy cannot be removed",
         [&](FaultInjectingFileManager &f, const std::string &folder) {
             // Uses the fixture's working file manager to place an older copy in the archive, then
             // writes the item again, so that the faulty backup has something to remove first.
             EXPECT_TRUE(backup(file));
             writeItem();
             f.failEveryCall(Op::Remove, EACCES);
             return "backupFile: removing existing back-up file failed (HostFileServices/516); source: " +
                    file + ", dest: " + folder + "/x.plist";
         },
         516, "backupFile: removing existing back-up file failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new archive folder for each case, so that files one case puts in the way do not affect
        // the next.
        container->startNewArchiveFolder();
        // The archive folder is made (exclusively) by the first item archived into it; the faults
        // below meet the folders inside it.
        tmp.write("home/Library/Containers/com.example.App/Data/first", "first");
        ASSERT_TRUE(backup(inData("first")));
        // Has to come before arrange, since the last case archives this item while it prepares.
        writeItem();
        FaultInjectingFileManager faulty;
        // archive() is read after the first backup has made the folder, so the name in the
        // expected line is the one in use.
        const std::string log = c.arrange(faulty, archive() + "/Library/Preferences");
        // Starts after arrange, so log lines of the backup made while preparing cannot satisfy the
        // check.
        orl::log::ScopedCapture capture;
        ErrorRef error;
        EXPECT_FALSE(backup(file, &error, &faulty));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_TRUE(capture.sink().contains(Level::Debug, log)) << log;
        // The permission data is attached to every one of these failures, also where the cause is
        // an I/O error or a file in the way.
        EXPECT_EQ(error->boolForKey(kORLContainerErrorsHasPermissionsDataKey), true);
        // The sentence has to stand on a line of its own after a blank line, set apart from the
        // main message.
        EXPECT_NE(description(error).find("\n\n" + c.aux + "\n"), std::string::npos) << description(error);
        EXPECT_EQ(readFile(file), "x") << "the item stays where it was";
    }
}

TEST_F(BackupTest, DeniedLstatAndUnlinkCarryTheReport) {
    // Root passes permission checks, so neither call would be denied unless privileges are
    // dropped.
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    const std::string hidden = tmp.write("home/Library/Containers/com.example.App/Data/locked/file", "x");
    const std::string locked = inData("locked");
    const std::string readOnly = tmp.mkdir("home/Library/Containers/com.example.App/Data/readonly");
    const std::string link = readOnly + "/link";
    ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
    // 0600 on a folder lacks the search bit, so nothing in it can be reached and lstat of the file
    // fails with EACCES.
    chmod(locked.c_str(), 0600);
    // 0500 still allows search, so lstat of the link works, but removing an entry needs write
    // permission on its folder. The failure thus moves on from lstat to unlink.
    chmod(readOnly.c_str(), 0500);
    // A failed ASSERT in the lambda leaves only the lambda.
    orl::test::runDroppingPrivileges([&] {
        ErrorRef error;
        EXPECT_FALSE(backup(hidden, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, EACCES)) << error->summary();
        // The report begins after a blank line with the name of the call that was denied, which
        // tells the two cases apart although both give EACCES.
        EXPECT_NE(description(error).find("\n\nbackupFile: lstat()\nRD/SRC: "), std::string::npos)
            << description(error);

        error.reset();
        EXPECT_FALSE(backup(link, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, EACCES)) << error->summary();
        EXPECT_NE(description(error).find("\n\nbackupFile: unlink()\nRD/SRC: "), std::string::npos)
            << description(error);
    });
    EXPECT_TRUE(exists(link));
    // Gives back the search bit, without which the file in the folder stays out of reach.
    chmod(locked.c_str(), 0700);
}

TEST_F(BackupTest, RestoreCopiesTheArchivedItemBack) {
    const std::string file =
        tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/x.plist", "v1");
    ASSERT_TRUE(backup(file));
    // The listing takes the path relative to the data directory, the same one under which
    // backupFile stored the copy.
    auto listed = container->archivedFilesMatchingPath("Library/Preferences/x.plist");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // A reference to an object owned by listed, which therefore has to stay alive until the last
    // use of it.
    const auto &archived = *listed->front();

    ErrorRef error;
    ASSERT_TRUE(container->restoreFile(archived, *fm, &error)) << (error ? error->summary() : "");
    EXPECT_EQ(readFile(file), "v1");
    EXPECT_EQ(readFile(archived.absolutePath()), "v1") << "the archive keeps its copy";

    // Nothing is replaced.
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Preferences/x.plist", "v2");
    // The first restore left its copy in the archive, so the same archived item can be tried
    // again. With "v2" now in its place the call fails and writes nothing.
    EXPECT_FALSE(container->restoreFile(archived, *fm, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), orl::kHostErrorFileWriteFileExists);
    EXPECT_EQ(readFile(file), "v2");
}

TEST_F(BackupTest, RestoreRefusesItemsOfAnotherContainerObject) {
    tmp.write("home/Library/Containers/com.example.App/Data/x.plist", "v1");
    ASSERT_TRUE(backup(inData("x.plist")));
    // A second object for the same container on disk. The archived file it lists is the very one
    // that container archived, so the refusal below rests on which object listed it and not on its
    // path.
    auto other = TestMutableContainer::make(home, containerPath);
    auto listedByOther = other->archivedFilesMatchingPath("x.plist");
    // Looks the file up by the container's path alone, without any container object, and gets the
    // same refusal.
    auto listedByPath =
        ORLContainerArchivedFile::archivedFilesWithPathInContainerDirectory("x.plist", containerPath);
    ASSERT_TRUE(listedByOther && listedByPath);
    ASSERT_EQ(listedByOther->size(), 1u);
    ASSERT_EQ(listedByPath->size(), 1u);
    for (const auto &archived : {listedByOther->front(), listedByPath->front()}) {
        ErrorRef error;
        EXPECT_FALSE(container->restoreFile(*archived, *fm, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorActionFailed));
        EXPECT_EQ(description(error),
                  "cannot restore \"" + archived->absolutePath() + "\" to different container");
    }
    // The backup moved x.plist away, so its absence shows that neither attempt wrote it back.
    EXPECT_FALSE(exists(inData("x.plist")));
}

} // namespace
