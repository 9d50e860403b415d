// The unshare-preference action: the first run moving the home's preference files in and making
// the trigger file, the rule that deletes the trigger again after a failed move, later runs that
// repair the container's copies from the archive, and the inputs it refuses.
#include <orl/Log.h>
#include <orl/ORLContainerActionUnsharePreferenceDomain.h>
#include <orl/ORLContainerErrors.h>

#include "actions/TypeOfFileAtURL.h"
#include "platform/ByHostIdentifier.h"
#include "support/FaultInjectingFileManager.h"
#include "support/MutableContainerFixture.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::log::Level;
using orl::test::readFile;
using orl::test::snapshotTree;
using Fault = orl::test::FaultInjectingFileManager::Operation;

// Runs the action against a home and container built on disk in a temporary folder, then checks
// the result with lstat, tree snapshots and the captured debug log. Whether something stands at
// the trigger path decides the branch: without it the home's files are moved in, with it the
// container's own copies are repaired. Tests of the repair branch must therefore put the trigger
// there before they call perform. The fixture supplies the paths and a file outside the container
// that planted links point to, so that writing through a link would show.
constexpr const char *kPlain = "Library/Preferences/com.example.app.plist";

class UnsharePreferenceTest : public orl::test::MutableContainerFixture {
  protected:
    // The base SetUp must run first, since the paths below are built from the containerPath and
    // temporary folder that the fixture provides.
    void SetUp() override {
        MutableContainerFixture::SetUp();
        // Without an identifier byHost stays empty, and the tests must check for that before they
        // use it: "home/" + byHost would then name the home folder itself.
        if (auto host = orl::byHostIdentifier())
            byHost = "Library/Preferences/ByHost/com.example.app." + *host + ".plist";
        trigger = containerPath + "/.com.example.app.unshared";
        outside = tmp.write("outside/victim", "must stay");
    }

    // Each call makes a new action, so two runs share only what is on disk. The manager is a
    // parameter so that a test can pass one whose moves fail.
    bool perform(HostFileManager &manager, ErrorRef *error = nullptr) {
        auto action = ORLContainerAction::actionUnsharePreferenceDomain("com.example.app");
        return action->performWithContainer(*container, manager, error);
    }
    bool perform(ErrorRef *error = nullptr) { return perform(*fm, error); }

    // lstat looks at the item itself, so a link whose target is missing still counts as existing.
    // With stat, a leftover dangling link would pass for a deleted one.
    static bool exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // A link to a regular file gives false here, which lets a test tell a restored copy from a
    // link that was left in place.
    static bool isRegular(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    // An archived copy of `relative` in archive folder `folder`.
    std::string archive(const std::string &folder, const std::string &relative, const std::string &content) {
        // Archived copies keep their path relative to the container's data folder, below one
        // folder for each archiving run. The full path is returned for later comparison.
        return tmp.write("home/Library/Containers/com.example.App/OldData/" + folder + "/" + relative,
                         content);
    }

    // The capture lives as long as the fixture, and gtest builds a new fixture for each test, so a
    // message found in it comes from the same test.
    orl::log::ScopedCapture capture;
    std::string byHost; // empty when this machine has no by-host identifier
    std::string trigger, outside;
};

TEST_F(UnsharePreferenceTest, DescriptionAndFactory) {
    auto action = ORLContainerAction::actionUnsharePreferenceDomain("com.example.app");
    EXPECT_EQ(action->description(), "unshare-preference \"com.example.app\"");
    EXPECT_EQ(action->className(), "ORLContainerActionUnsharePreferenceDomain");
}

TEST_F(UnsharePreferenceTest, TypeOfFileAtURLNeverFollowsALink) {
    const std::string file = tmp.write("kinds/file", "x");
    const std::string folder = tmp.mkdir("kinds/folder");
    ASSERT_EQ(symlink(folder.c_str(), tmp.sub("kinds/link").c_str()), 0);
    // The numbers are the file type bits of st_mode: regular file, folder and symbolic link, with
    // -1 for an item that can't be examined. The link points to the folder, so a call that
    // followed it would give 0x4000 instead of 0xA000.
    const std::pair<std::string, int> cases[] = {
        {file, 0x8000}, {folder, 0x4000}, {tmp.sub("kinds/link"), 0xA000}, {tmp.sub("kinds/missing"), -1}};
    for (const auto &[path, type] : cases)
        EXPECT_EQ(orl::typeOfFileAtURL(orl::URL::fileURLWithPath(path)), type) << path;
}

TEST_F(UnsharePreferenceTest, FirstRunMovesTheHomeFilesInAndMakesTheTrigger) {
    tmp.write("home/" + std::string(kPlain), "home plain");
    if (!byHost.empty()) tmp.write("home/" + byHost, "home by-host");
    // Only the Preferences folder is made, because the link below needs a parent. ByHost is left
    // out so that the action has to make it.
    tmp.mkdir("home/Library/Containers/com.example.App/Data/Library/Preferences");
    // The destination is already taken by a link. The move has to replace the link itself; writing
    // through it would change the outside file.
    ASSERT_EQ(symlink(outside.c_str(), (data + "/" + kPlain).c_str()), 0);

    ErrorRef error;
    ASSERT_TRUE(perform(&error)) << error->summary();
    EXPECT_FALSE(error);
    EXPECT_EQ(readFile(data + "/" + kPlain), "home plain");
    EXPECT_FALSE(exists(home + "/" + kPlain));
    if (!byHost.empty()) {
        EXPECT_EQ(readFile(data + "/" + byHost), "home by-host")
            << "the ByHost folder is made in the container";
        EXPECT_FALSE(exists(home + "/" + byHost));
    }
    EXPECT_FALSE(exists(containerPath + "/OldData")) << "the link was deleted, not archived";
    EXPECT_EQ(readFile(outside), "must stay");
    struct stat st;
    ASSERT_EQ(lstat(trigger.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the trigger must have
    // exactly owner read and write, whatever the umask.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(capture.sink().contains(Level::Debug, "unsymlink: moving \"" + home + "/" + kPlain +
                                                          "\" to \"" + data + "/" + kPlain + "\""));
    EXPECT_TRUE(
        capture.sink().contains(Level::Debug, "unsymlink: migration successful for \"com.example.app\""));
}

TEST_F(UnsharePreferenceTest, FirstRunWithoutRegularHomeFilesOnlyMakesTheTrigger) {
    tmp.mkdir("home/Library/Preferences");
    // The link's target is a regular file, so this item is skipped only if its type is read
    // without following the link.
    ASSERT_EQ(symlink(outside.c_str(), (home + "/" + kPlain).c_str()), 0);
    // The trigger lies beside the data folder, not in it, so the snapshot can stay equal although
    // the run makes the trigger.
    const auto before = snapshotTree(data);
    EXPECT_TRUE(perform());
    EXPECT_TRUE(isRegular(trigger));
    EXPECT_EQ(snapshotTree(data), before);
    EXPECT_TRUE(capture.sink().contains(Level::Debug,
                                        "unsymlink: \"" + home + "/" + kPlain + "\" isn't a regular file"));
}

// The trigger file stays unless the last regular home file handled could not be moved.
TEST_F(UnsharePreferenceTest, FailedMoveAndTheTriggerRule) {
    if (byHost.empty()) GTEST_SKIP() << "this machine has no by-host identifier";
    struct Case {
        const char *name;
        bool withByHost;
        // Moves are counted from 1 within one run, and the plain file is handled before the
        // by-host file.
        unsigned failingMove; // which move call fails (1 plain, 2 by-host)
        bool triggerStays;
    };
    // In the first case move 1 fails but move 2 succeeds, and the later success keeps the trigger
    // although the plain file is still at home. In the third case move 1 is also the last one, so
    // its failure removes the trigger.
    const Case cases[] = {
        {"plain fails, by-host moves", true, 1, true},
        {"by-host fails", true, 2, false},
        {"plain fails, no by-host file", false, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves its trigger behind. With it in place the next case would take the
        // repair branch and try no move at all.
        unlink(trigger.c_str());
        tmp.write("home/" + std::string(kPlain), "plain");
        if (c.withByHost) tmp.write("home/" + byHost, "by-host");
        // A new manager for each case starts the count of move calls again at 1.
        orl::test::FaultInjectingFileManager manager;
        manager.failNthCall(Fault::Move, c.failingMove, EACCES);
        capture.sink().clear();
        EXPECT_TRUE(perform(manager)) << "the move branch always succeeds";
        EXPECT_EQ(isRegular(trigger), c.triggerStays);
        EXPECT_TRUE(capture.sink().containsFragment("failed to move file://"));
        // The plain file stays at home exactly when move 1 fails. In the second case it has moved
        // in, and the by-host file is the one left.
        EXPECT_EQ(exists(home + "/" + kPlain), c.failingMove == 1);
        // Files whose move failed are still at home. The by-host file left by the second case
        // would otherwise give the third case a second move, which would succeed and keep the
        // trigger.
        unlink((home + "/" + kPlain).c_str());
        unlink((home + "/" + byHost).c_str());
    }
}

TEST_F(UnsharePreferenceTest, LaterRunLeavesRegularCopiesAlone) {
    tmp.write("home/Library/Containers/com.example.App/.com.example.app.unshared");
    tmp.write("home/Library/Containers/com.example.App/Data/" + std::string(kPlain), "mine");
    if (!byHost.empty()) tmp.write("home/Library/Containers/com.example.App/Data/" + byHost, "mine too");
    // The archived text differs from the copies in place, so a needless restore would change the
    // snapshot.
    archive("20240101T000000.00+0000-00000001", kPlain, "archived");
    const auto before = snapshotTree(containerPath);
    EXPECT_TRUE(perform());
    EXPECT_EQ(snapshotTree(containerPath), before);
}

TEST_F(UnsharePreferenceTest, LaterRunRestoresTheNewestRegularArchivedCopy) {
    tmp.write("home/Library/Containers/com.example.App/.com.example.app.unshared");
    const std::string older = archive("20240101T000000.00+0000-00000001", kPlain, "older");
    // A program can't set the status-change time to a chosen value as it can the modification
    // time, so the test waits 20 ms to give the two copies different times.
    usleep(20000); // the listing orders by status-change time
    const std::string newer = archive("20240102T000000.00+0000-00000002", kPlain, "newer");
    tmp.mkdir("home/Library/Containers/com.example.App/Data/Library/Preferences");
    ASSERT_EQ(symlink(outside.c_str(), (data + "/" + kPlain).c_str()), 0);

    ErrorRef error;
    ASSERT_TRUE(perform(&error)) << error->summary();
    EXPECT_TRUE(isRegular(data + "/" + kPlain));
    EXPECT_EQ(readFile(data + "/" + kPlain), "newer");
    EXPECT_EQ(readFile(older), "older");
    EXPECT_EQ(readFile(newer), "newer") << "the archived copies stay";
    EXPECT_EQ(readFile(outside), "must stay");
    EXPECT_TRUE(capture.sink().contains(Level::Debug, "restoring \"" + data + "/" + kPlain +
                                                          "\" from backup \"" + newer + "\""));
    EXPECT_TRUE(capture.sink().contains(Level::Debug,
                                        "unsymlink: restore successful for \"" + data + "/" + kPlain + "\""));
}

TEST_F(UnsharePreferenceTest, LaterRunWithoutArchivedCopyRemovesTheLink) {
    tmp.write("home/Library/Containers/com.example.App/.com.example.app.unshared");
    tmp.mkdir("home/Library/Containers/com.example.App/Data/Library/Preferences");
    // With a link at the copy's place and nothing archived, the run still succeeds and leaves the
    // place empty rather than keeping the link.
    ASSERT_EQ(symlink(outside.c_str(), (data + "/" + kPlain).c_str()), 0);
    EXPECT_TRUE(perform());
    EXPECT_FALSE(exists(data + "/" + kPlain));
    EXPECT_EQ(readFile(outside), "must stay");
    EXPECT_TRUE(capture.sink().contains(Level::Debug, "no backups available for " + std::string(kPlain)));
}

TEST_F(UnsharePreferenceTest, LaterRunArchivesWhatStandsAtTheCopyInsteadOfDeletingIt) {
    // A folder (with the application's file in it) where the regular copy should be: the recovery
    // moves it into the archive before it restores, so nothing that stood there is lost.
    tmp.write("home/Library/Containers/com.example.App/.com.example.app.unshared");
    const std::string archived = archive("20240101T000000.00+0000-00000001", kPlain, "archived");
    // The plist path is used as a folder name here, so the restore can't put its file there until
    // the folder has been moved away.
    tmp.write("home/Library/Containers/com.example.App/Data/" + std::string(kPlain) + "/inner", "inner");
    ErrorRef error;
    ASSERT_TRUE(perform(&error)) << error->summary();
    EXPECT_EQ(readFile(data + "/" + kPlain), "archived");
    // The folder is looked up through the container because its name is made during the run. The
    // relative path below it is kept, and so is the folder's content.
    EXPECT_EQ(readFile(container->backupURL()->path() + "/" + kPlain + "/inner"), "inner");
    EXPECT_EQ(readFile(archived), "archived");
}

TEST_F(UnsharePreferenceTest, DomainWithSlashIsRefusedBeforeAnythingIsTouched) {
    // This is the file that the domain "a/b" would lead to, so without the refusal there would be
    // something to move.
    tmp.write("home/Library/Preferences/a/b.plist", "x");
    // The snapshot covers the whole temporary folder, so a trigger, a new folder or a moved file
    // would each show up.
    const auto before = snapshotTree(tmp.path());
    ErrorRef error;
    auto action = ORLContainerAction::actionUnsharePreferenceDomain("a/b");
    EXPECT_FALSE(action->performWithContainer(*container, *fm, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode)) << error->summary();
    EXPECT_EQ(snapshotTree(tmp.path()), before);
}

TEST_F(UnsharePreferenceTest, TriggerThatIsALinkIsNeverOpened) {
    // The target is missing on purpose: opening the trigger path for creation through the link
    // would make it.
    const std::string target = tmp.sub("outside/never-created");
    ASSERT_EQ(symlink(target.c_str(), trigger.c_str()), 0);
    tmp.write("home/" + std::string(kPlain), "stays home");
    EXPECT_TRUE(perform());
    EXPECT_FALSE(exists(target)) << "the link's target was created";
    EXPECT_EQ(readFile(home + "/" + kPlain), "stays home") << "the recovery branch ran, not the moves";
    EXPECT_TRUE(capture.sink().containsFragment("unsymlink trigger file present for \"com.example.app\""));
}

TEST_F(UnsharePreferenceTest, LinkPlantedOnTheWayIsNotFollowed) {
    const std::string outsideDir = tmp.mkdir("outside/prefs");
    tmp.mkdir("home/Library/Containers/com.example.App/Data/Library");
    // Here a parent folder of the destination is the link, not the last path component. A check of
    // the plist path alone would miss it, and the file would land in outside/prefs.
    ASSERT_EQ(symlink(outsideDir.c_str(), (data + "/Library/Preferences").c_str()), 0);
    tmp.write("home/" + std::string(kPlain), "stays home");
    const auto before = snapshotTree(tmp.sub("outside"));
    EXPECT_TRUE(perform());
    EXPECT_EQ(snapshotTree(tmp.sub("outside")), before);
    EXPECT_EQ(readFile(home + "/" + kPlain), "stays home");
    EXPECT_FALSE(exists(trigger)) << "the failed move deletes the trigger so that the next run tries again";
}

TEST_F(UnsharePreferenceTest, ContainerWithoutHomeFailsWithoutError) {
    orl::test::TestMutableContainer::Fields fields;
    // Only the container path is set, which leaves the action without a home to take files from.
    fields.containerPath = containerPath;
    auto bare = orl::test::TestMutableContainer::make(fields);
    ErrorRef error;
    auto action = ORLContainerAction::actionUnsharePreferenceDomain("com.example.app");
    EXPECT_FALSE(action->performWithContainer(*bare, *fm, &error));
    // This failure is reported by the return value alone, so a caller must not use the error
    // object without checking that it is set.
    EXPECT_FALSE(error);
    EXPECT_FALSE(exists(trigger));
}

} // namespace
