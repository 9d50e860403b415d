// Symbolic links that the application plants in its data directory, where an action writes, never
// lead the action outside the container.
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerErrors.h>

#include "hostfs/BackupExclusion.h"
#include "support/ActionFixture.h"
#include "support/TreeSnapshot.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using orl::test::readFile;
using orl::test::snapshotTree;

// Plants escaping links in the data directory and guards what lies beyond: two outside folders are
// snapshotted at the end of SetUp and compared in TearDown, so each test also fails if an action
// changed them.
class ActionContainmentTest : public orl::test::ActionFixture {
  protected:
    void SetUp() override {
        ActionFixture::SetUp();
        realHomeFolder = tmp.mkdir("home/Documents");
        tmp.write("home/Documents/secret.txt", "home secret");
        outside = tmp.mkdir("outside");
        tmp.write("outside/secret.txt", "secret");
        tmp.mkdir("outside/sub");
        tmp.write("home/Source/file", "from the real home");
        tmp.write("home/Source/entry", "an entry");
        // The planted links: to a folder of the real home, to one outside the home, and a
        // relative one that climbs out.
        plant(realHomeFolder, "toHome");
        plant(outside, "toOutside");
        plant("../../../../../../outside", "climbs");
        // Taken last, when the folders' own files are in place; an earlier snapshot would make
        // TearDown report the setup's writes.
        homeBefore = snapshotTree(realHomeFolder);
        outsideBefore = snapshotTree(outside);
    }
    void TearDown() override {
        EXPECT_EQ(snapshotTree(realHomeFolder), homeBefore) << "the real home's folder changed";
        EXPECT_EQ(snapshotTree(outside), outsideBefore) << "the folder outside the home changed";
    }
    void plant(const std::string &target, const std::string &name) {
        // symlink fails when the name exists, and an earlier action may have left a folder, a file
        // or a link there. remove_all deletes a link itself and leaves its target.
        std::filesystem::remove_all(data + "/" + name);
        ASSERT_EQ(symlink(target.c_str(), (data + "/" + name).c_str()), 0) << name;
    }
    static void expectLeadsOut(bool ok, const ErrorRef &error, const std::string &what) {
        EXPECT_FALSE(ok) << what;
        // Ends the helper before the next line would dereference a missing error.
        ASSERT_TRUE(error) << what;
        // Failing is not enough: EXDEV tells the refusal apart from, say, a missing file.
        EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, EXDEV)) << what << ": " << error->summary();
    }
    std::string realHomeFolder, outside;
    std::map<std::string, std::string> homeBefore, outsideBefore;
};

TEST_F(ActionContainmentTest, AWriteThroughALinkOnTheWayIsRefused) {
    for (const char *link : {"toHome", "toOutside", "climbs"}) {
        const std::string l = link;
        // Nine writes for each of the three links, 27 refusals in all. The destinations cover new
        // names, the secret.txt written in SetUp and folders that receive the contents of another.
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
        // A refused move must leave its source, which the later copies in the list need as well.
        EXPECT_EQ(readFile(home + "/Source/file"), "from the real home");
    }
}

TEST_F(ActionContainmentTest, ALinkAtTheItemIsReplacedOrRemovedNeverFollowed) {
    // Each action names a link itself as its item, and the word beside it selects the check below.
    // The move takes home/Source/file away, so just one case can use it.
    const std::pair<ORLContainerActionRef, std::string> cases[] = {
        {ORLContainerAction::actionMakeDirectory("toHome"), "dir"},
        {ORLContainerAction::actionUnlink("toOutside"), "missing"},
        {ORLContainerAction::actionMoveFrom("${realhome}/Source/file", "climbs"), "file"},
        {ORLContainerAction::actionSymlinkTo("/etc", "toOutside"), "link"},
    };
    for (const auto &[action, result] : cases) {
        ErrorRef error;
        EXPECT_TRUE(perform(action, &error))
            << action->description() << ": " << (error ? error->summary() : "");
        // The link's name is found again in the description: mkdir "toHome" gives toHome, while
        // the move, which names neither toHome nor toOutside, falls through to climbs.
        const std::string at = data + "/" +
                               (action->description().find("toHome") != std::string::npos      ? "toHome"
                                : action->description().find("toOutside") != std::string::npos ? "toOutside"
                                                                                               : "climbs");
        if (result == "dir") EXPECT_TRUE(isFolder(at)) << action->description();
        if (result == "missing") EXPECT_FALSE(exists(at)) << action->description();
        if (result == "file") EXPECT_EQ(readFile(at), "from the real home");
        // The absolute target /etc is expected to be stored as a relative path.
        if (result == "link") EXPECT_EQ(linkContent(at), "../../../../../../../etc");
        // Put the planted links back for the next case.
        plant(realHomeFolder, "toHome");
        plant(outside, "toOutside");
        plant("../../../../../../outside", "climbs");
    }
}

TEST_F(ActionContainmentTest, ExclusionsNeverMarkOrUnmarkAnythingOutside) {
    int outsideFolder = open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(outsideFolder, 0);
    // One item outside carries the marks already, one does not.
    if (!orl::setExcludedFromBackupAt(outsideFolder, "sub", true))
        GTEST_SKIP() << "the file system keeps no marks";
    for (const char *link : {"toOutside", "climbs"}) {
        const std::string l = link;
        // secret.txt starts unmarked and sub marked, so an exclude that leaks through the link
        // shows on the first and a stop that leaks shows on the second.
        for (const auto &action : {ORLContainerAction::actionBackupExclude(l + "/secret.txt"),
                                   ORLContainerAction::actionBackupExclude(l),
                                   ORLContainerAction::actionStopBackupExclude(l + "/sub")}) {
            // The result is not checked: the marks outside decide this test, whether or not the
            // action succeeds.
            perform(action);
        }
        EXPECT_FALSE(orl::isExcludedFromBackupAt(outsideFolder, "secret.txt")) << link;
        EXPECT_TRUE(orl::isExcludedFromBackupAt(outsideFolder, "sub")) << link;
        EXPECT_TRUE(isLink(data + "/" + l));
    }
    int parent = open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Excluding the link itself would show here if the link to this folder were followed.
    EXPECT_FALSE(orl::isExcludedFromBackupAt(parent, "outside"));
    orl::setExcludedFromBackupAt(outsideFolder, "sub", false);
    close(parent);
    close(outsideFolder);
}

} // namespace
