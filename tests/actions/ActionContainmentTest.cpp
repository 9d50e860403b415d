// Symbolic links that the application plants in its data directory, where an action writes, never
// lead the action outside the container.
#include <orl/Log.h>
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerErrors.h>

#include "hostfs/BackupExclusion.h"
#include "support/ActionFixture.h"
#include "support/TreeSnapshot.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using orl::test::readFile;
using orl::test::snapshotTree;

// Fixture that plants three links in Data, each pointing out of the container, and then watches
// the folders they aim at. SetUp records both watched folders and TearDown compares them again, so
// a test checks for damage outside without saying so. A test that itself changes a watched folder
// has to take the snapshot again, or TearDown reports its own change.
class ActionContainmentTest : public orl::test::ActionFixture {
  protected:
    void SetUp() override {
        ActionFixture::SetUp();
        realHomeFolder = tmp.mkdir("home/Documents");
        tmp.write("home/Documents/secret.txt", "home secret");
        outside = tmp.mkdir("outside");
        tmp.write("outside/secret.txt", "secret");
        tmp.mkdir("outside/sub");
        // These two files are the sources the actions take from. They lie beside the watched
        // Documents folder, so a move that rightly takes one does not count as damage.
        tmp.write("home/Source/file", "from the real home");
        tmp.write("home/Source/entry", "an entry");
        // The planted links: to a folder of the real home, to one outside the home, and a
        // relative one that climbs out.
        plant(realHomeFolder, "toHome");
        plant(outside, "toOutside");
        // Relative link content is resolved from the folder that holds the link, so these steps
        // start at Data, and the second one already leaves the container directory.
        plant("../../../../../../outside", "climbs");
        // The snapshots come last, when both folders have their final content.
        homeBefore = snapshotTree(realHomeFolder);
        outsideBefore = snapshotTree(outside);
    }
    void TearDown() override {
        // This also runs when a fatal assertion has ended the test body early.
        EXPECT_EQ(snapshotTree(realHomeFolder), homeBefore) << "the real home's folder changed";
        EXPECT_EQ(snapshotTree(outside), outsideBefore) << "the folder outside the home changed";
    }
    void plant(const std::string &target, const std::string &name) {
        // Whatever an action left under this name goes first, because symlink fails on an existing
        // name. For a link, remove_all deletes the link and not the folder it points to.
        std::filesystem::remove_all(data + "/" + name);
        ASSERT_EQ(symlink(target.c_str(), (data + "/" + name).c_str()), 0) << name;
    }
    static void expectLeadsOut(bool ok, const ErrorRef &error, const std::string &what) {
        EXPECT_FALSE(ok) << what;
        // Being fatal, this returns from the helper before a null error is dereferenced below. It
        // does not end the calling test.
        ASSERT_TRUE(error) << what;
        // The code matters as much as the failure: EXDEV tells a refused link from, say, a missing
        // folder or a denied write.
        EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, EXDEV)) << what << ": " << error->summary();
    }
    std::string realHomeFolder, outside;
    std::map<std::string, std::string> homeBefore, outsideBefore;
};

TEST_F(ActionContainmentTest, AWriteThroughALinkOnTheWayIsRefused) {
    for (const char *link : {"toHome", "toOutside", "climbs"}) {
        const std::string l = link;
        // The destinations cover a new name, an existing file, a folder beneath the link and the
        // link as the folder itself. The folder behind toHome has no "sub", yet the answer there
        // must be EXDEV too, so the link has to be noticed before the missing folder matters.
        const ORLContainerActionRef actions[] = {
            ORLContainerAction::actionMakeDirectory(l + "/sub/new"),
            ORLContainerAction::actionUnlink(l + "/secret.txt"),
            ORLContainerAction::actionMoveFrom("${realhome}/Source/file", l + "/moved"),
            ORLContainerAction::actionCopyFrom("${realhome}/Source/file", l + "/copied"),
            ORLContainerAction::actionCopyFrom("${realhome}/Source/file", l + "/secret.txt"),
            ORLContainerAction::actionMoveContentsOf("${realhome}/Source", l + "/sub"),
            ORLContainerAction::actionCopyContentsOf("${realhome}/Source", l),
            ORLContainerAction::actionSymlinkTo("/etc", l + "/planted"),
            ORLContainerAction::actionSymlinkTo("/etc", l + "/secret.txt"),
        };
        for (const auto &action : actions) {
            ErrorRef error;
            expectLeadsOut(perform(action, &error), error, action->description());
        }
        // A refused move must not have taken its source. The later actions and links use the same
        // file, so losing it would also weaken their checks.
        EXPECT_EQ(readFile(home + "/Source/file"), "from the real home");
    }
}

// Here the link is the last part of the path, the item itself, and not a folder on the way to it.
// The actions succeed and act on the link, while TearDown confirms that its target stayed as it
// was.
TEST_F(ActionContainmentTest, ALinkAtTheItemIsReplacedOrRemovedNeverFollowed) {
    // The action, the planted link it acts on, and what stands there afterwards.
    struct Case {
        ORLContainerActionRef action;
        std::string at;
        // One of the four words worked out below: "folder", "nothing", "file" or "link".
        std::string result;
    };
    const Case cases[] = {
        {ORLContainerAction::actionMakeDirectory("toHome"), "toHome", "folder"},
        {ORLContainerAction::actionUnlink("toOutside"), "toOutside", "nothing"},
        {ORLContainerAction::actionMoveFrom("${realhome}/Source/file", "climbs"), "climbs", "file"},
        {ORLContainerAction::actionSymlinkTo("/etc", "toOutside"), "toOutside", "link"},
    };
    for (const auto &c : cases) {
        ErrorRef error;
        EXPECT_TRUE(perform(c.action, &error))
            << c.action->description() << ": " << (error ? error->summary() : "");
        const std::string at = data + "/" + c.at;
        // The link check comes first, so a planted link that was left in place shows up as "link"
        // and not as the kind of thing it points to.
        std::string found = isLink(at) ? "link" : isFolder(at) ? "folder" : exists(at) ? "file" : "nothing";
        EXPECT_EQ(found, c.result) << c.action->description();
        if (c.result == "file") {
            EXPECT_EQ(readFile(at), "from the real home");
        }
        if (c.result == "link") {
            // The action was given the absolute /etc but stores relative content: seven steps up
            // from Data, then etc. This also tells the new link from the planted one, which held
            // the path of the outside folder.
            EXPECT_EQ(linkContent(at), "../../../../../../../etc");
        }
        // Put the planted links back for the next case.
        plant(realHomeFolder, "toHome");
        plant(outside, "toOutside");
        plant("../../../../../../outside", "climbs");
    }
}

TEST_F(ActionContainmentTest, ExclusionsNeverMarkOrUnmarkAnythingOutside) {
    // The marks are set and read through a descriptor of the outside folder, so these checks don't
    // depend on the links under test.
    int outsideFolder = open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(outsideFolder, 0);
    // One item outside carries the marks already, one does not.
    if (!orl::setExcludedFromBackupAt(outsideFolder, "sub", true))
        GTEST_SKIP() << "the file system keeps no marks";
    for (const char *link : {"toOutside", "climbs"}) {
        const std::string l = link;
        // Both directions are tried: marking an unmarked file through the link, marking the link
        // itself, and unmarking a folder that carries a mark.
        for (const auto &action : {ORLContainerAction::actionBackupExclude(l + "/secret.txt"),
                                   ORLContainerAction::actionBackupExclude(l),
                                   ORLContainerAction::actionStopBackupExclude(l + "/sub")}) {
            // The result is not checked, since this test is about the marks outside and not about
            // what the action reports.
            perform(action);
        }
        // These two started in opposite states, so a wrong mark and a wrong removal would both
        // show.
        EXPECT_FALSE(orl::isExcludedFromBackupAt(outsideFolder, "secret.txt")) << link;
        EXPECT_TRUE(orl::isExcludedFromBackupAt(outsideFolder, "sub")) << link;
        EXPECT_TRUE(isLink(data + "/" + l));
    }
    // Excluding the link by its own name could have marked the folder it points to. That mark
    // would belong to "outside" itself, so it is looked up from the parent folder.
    int parent = open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(orl::isExcludedFromBackupAt(parent, "outside"));
    // The snapshot was taken before this mark was set, so the mark is removed before TearDown
    // compares.
    orl::setExcludedFromBackupAt(outsideFolder, "sub", false);
    close(parent);
    close(outsideFolder);
}

// What a move or copy takes from inside the container is found beneath the container directory,
// whichever file manager the action is given: a link on the source's way out of the container
// (to a folder of the real home, outside the home, or climbing out) refuses the action with
// EXDEV; a link, hard link or FIFO that is the source itself is taken as it is.
TEST_F(ActionContainmentTest, ASourceInsideTheContainerIsFoundBeneathItWithAnyFileManager) {
    tmp.write("outside/hardfile", "outside hard");
    tmp.mkdir("home/Library/Containers/com.example.App/Data/hardFolder");
    tmp.mkdir("home/Library/Containers/com.example.App/Data/fifoFolder");
    // Taken again because hardfile was added after SetUp.
    outsideBefore = snapshotTree(outside);
    // Rebuilds the sources before each combination, since a successful move takes its source away
    // and the next action would find nothing.
    auto plantSources = [&] {
        // Removing the name in Data drops just one of the file's names; the file outside keeps its
        // own. Each kind exists once as an item and once inside a folder, for the contents
        // actions.
        for (const char *name : {"hard", "hardFolder/entry"}) {
            std::filesystem::remove(data + "/" + name);
            ASSERT_EQ(link((outside + "/hardfile").c_str(), (data + "/" + name).c_str()), 0);
        }
        // Opening a FIFO for reading waits for a writer, so a copy that tried to read one as a
        // file would hang here.
        for (const char *name : {"fifo", "fifoFolder/fifo"}) {
            std::filesystem::remove(data + "/" + name);
            ASSERT_EQ(mkfifo((data + "/" + name).c_str(), 0600), 0);
        }
        plant(realHomeFolder, "toHome");
        plant(outside, "toOutside");
        plant("../../../../../../outside", "climbs");
    };
    using Factory = ORLContainerActionRef (*)(const std::string &, const std::string &);
    // The four factories share one signature, so a table of function pointers can run each of them
    // over the same cases.
    const std::pair<const char *, Factory> kinds[] = {
        {"move", ORLContainerAction::actionMoveFrom},
        {"copy", ORLContainerAction::actionCopyFrom},
        {"move-contents", ORLContainerAction::actionMoveContentsOf},
        {"copy-contents", ORLContainerAction::actionCopyContentsOf},
    };
    struct Case {
        const char *planted;
        const char *itemSource;     // for move and copy
        const char *contentsSource; // for the contents actions
        const char *landed;         // what Data/got is afterwards ("" when refused with EXDEV)
        const char *contentsLanded; // the same for the contents actions
    };
    // The fourth row shows the difference between item and way: as the item, toOutside is taken as
    // a link, but taking its contents would mean going through it, so that is refused.
    const Case cases[] = {
        {"link out", "toOutside/secret.txt", "toOutside", "", ""},
        {"link to a folder of the real home", "toHome/secret.txt", "toHome", "", ""},
        {"link climbing out", "climbs/secret.txt", "climbs", "", ""},
        {"link out as the item itself", "toOutside", "toOutside/", "link", ""},
        {"hard link", "hard", "hardFolder", "file", "folder with entry"},
        {"FIFO", "fifo", "fifoFolder", "fifo", "folder with fifo"},
    };
    // Puts what arrived into the words used by the table. It uses lstat so that a link is reported
    // as a link, and it compares the text so that a file with other content does not pass as the
    // expected one.
    auto landed = [&](const std::string &at) -> std::string {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) return "";
        if (S_ISLNK(st.st_mode)) return "link";
        if (S_ISFIFO(st.st_mode)) return "fifo";
        if (S_ISREG(st.st_mode)) return readFile(at) == "outside hard" ? "file" : "other file";
        if (!S_ISDIR(st.st_mode)) return "other";
        if (exists(at + "/entry"))
            return readFile(at + "/entry") == "outside hard" ? "folder with entry" : "?";
        if (exists(at + "/fifo")) return "folder with fifo";
        return "empty folder";
    };
    for (HostFileManager *manager :
         {static_cast<HostFileManager *>(fm.get()), HostFileManager::defaultManager().get()}) {
        // Only the failure message uses this; the expectations are the same for both file
        // managers.
        const bool bound = manager == fm.get();
        for (const auto &c : cases) {
            for (const auto &[kind, make] : kinds) {
                // Chooses the columns of the row: "move-contents" reads contentsSource and
                // contentsLanded, "move" reads itemSource and landed.
                const bool contents = std::string(kind).find("contents") != std::string::npos;
                plantSources();
                // Clears the result of the previous round, so that what is found afterwards comes
                // from this action.
                std::filesystem::remove_all(data + "/got");
                const auto action =
                    make(std::string("${container}/") + (contents ? c.contentsSource : c.itemSource),
                         "${container}/got");
                const std::string what =
                    std::string(bound ? "container file manager: " : "default file manager: ") + c.planted +
                    ": " + action->description();
                const std::string expected = contents ? c.contentsLanded : c.landed;
                ErrorRef error;
                const bool ok = action->performWithContainer(*container, *manager, &error);
                if (expected.empty()) {
                    expectLeadsOut(ok, error, what);
                    // Asked again because the fatal check in the helper returns from the helper
                    // alone, and this code still runs when there is no error.
                    if (error) {
                        EXPECT_NE(error->summary().find("leads out of the container through a symbolic link"),
                                  std::string::npos)
                            << what;
                        // The message must not show where the test directory really lies.
                        EXPECT_EQ(error->summary().find(tmp.path()), std::string::npos)
                            << "not sanitized: " << what;
                    }
                    EXPECT_FALSE(exists(data + "/got")) << what;
                } else {
                    EXPECT_TRUE(ok) << what << ": " << (error ? error->summary() : "");
                    // The streamed text is evaluated only when the check fails, so a null error is
                    // not dereferenced here.
                    EXPECT_FALSE(error) << what << ": " << error->summary();
                    EXPECT_EQ(landed(data + "/got"), expected) << what;
                }
                // The hard link shares its data with the file outside, so writing through it would
                // change this text.
                EXPECT_EQ(readFile(outside + "/hardfile"), "outside hard") << what;
            }
        }
    }
}

// A file with a second name in Data may be a name of a file outside the container: excluding it
// from backups, or ending that, through the name in Data changes nothing, with any file manager.
TEST_F(ActionContainmentTest, AHardLinkedItemIsNeitherMarkedNorUnmarked) {
    int outsideFolder = open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(outsideFolder, 0);
    // Gives the second file a mark to lose, and finds out whether the file system can keep marks
    // at all.
    tmp.write("outside/marked", "marked outside");
    if (!orl::setExcludedFromBackupAt(outsideFolder, "marked", true)) {
        close(outsideFolder);
        GTEST_SKIP() << "the file system keeps no marks";
    }
    ASSERT_EQ(link((outside + "/secret.txt").c_str(), (data + "/hard").c_str()), 0);
    // Both names in Data now lead to files that also have a name outside, one unmarked and one
    // marked.
    ASSERT_EQ(link((outside + "/marked").c_str(), (data + "/hardMarked").c_str()), 0);
    // Taken again because the marked file was added after SetUp.
    outsideBefore = snapshotTree(outside);
    for (HostFileManager *manager :
         {static_cast<HostFileManager *>(fm.get()), HostFileManager::defaultManager().get()}) {
        // A new capture for each file manager, so each must write the log line itself and can't
        // pass on the other's.
        orl::log::ScopedCapture capture;
        // The action reports success although nothing was marked; the refusal appears only as a
        // debug line.
        EXPECT_TRUE(
            ORLContainerAction::actionBackupExclude("hard")->performWithContainer(*container, *manager));
        EXPECT_TRUE(ORLContainerAction::actionStopBackupExclude("hardMarked")
                        ->performWithContainer(*container, *manager));
        EXPECT_FALSE(orl::isExcludedFromBackupAt(outsideFolder, "secret.txt"));
        EXPECT_TRUE(orl::isExcludedFromBackupAt(outsideFolder, "marked"));
        EXPECT_TRUE(capture.sink().contains(
            orl::log::Level::Debug, "backup-exclude: ~/Library/Containers/com.example.App/Data/hard not "
                                    "changed: not changing the backup "
                                    "exclusion of \"hard\": it has more than one hard link (POSIX 31)"));
    }
    // A file with one name is marked as before.
    tmp.write("home/Library/Containers/com.example.App/Data/single", "one name");
    int dataFolder = open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The counterpart to the refusals above: without it, an action that marks nothing would pass
    // this test.
    EXPECT_TRUE(ORLContainerAction::actionBackupExclude("single")->performWithContainer(*container, *fm));
    EXPECT_TRUE(orl::isExcludedFromBackupAt(dataFolder, "single"));
    orl::setExcludedFromBackupAt(outsideFolder, "marked", false);
    // Removing the mark changed the outside folder on purpose, so the state to compare with is
    // recorded once more.
    outsideBefore = snapshotTree(outside);
    close(dataFolder);
    close(outsideFolder);
}

} // namespace
