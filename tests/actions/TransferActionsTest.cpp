// The move, copy, move-contents and copy-contents actions.
#include <orl/Log.h>
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerErrors.h>

#include "fs/ContainerRun.h"
#include "support/ActionFixture.h"
#include "support/FaultInjectingFileManager.h"
#include "support/TreeSnapshot.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using orl::test::FaultInjectingFileManager;
using orl::test::readFile;

// The fixture adds nothing of its own. In the tests below home is the real home and data the
// container's Data folder. A "~" path means a different place at each end: as a source it lies in
// the real home, as a destination in Data. That is why one spec often serves as both. What a
// destination held before is looked up with archived(), by its path relative to Data.
class TransferActionsTest : public orl::test::ActionFixture {};

TEST_F(TransferActionsTest, MoveCarriesTheRealHomesFileIntoTheContainer) {
    tmp.write("home/Library/Preferences/com.example.app.plist", "prefs");
    const std::string spec = "~/Library/Preferences/com.example.app.plist";
    // The first round passes an error location and the second passes none. The second also finds
    // the first round's file at the destination, which gives the archive check at the end its
    // content.
    for (bool withError : {true, false}) {
        tmp.write("home/Library/Preferences/com.example.app.plist", withError ? "first" : "second");
        ErrorRef error;
        EXPECT_TRUE(perform(ORLContainerAction::actionMoveFrom(spec, spec), withError ? &error : nullptr));
        EXPECT_FALSE(error);
        EXPECT_FALSE(exists(home + "/Library/Preferences/com.example.app.plist"));
        EXPECT_EQ(readFile(data + "/Library/Preferences/com.example.app.plist"),
                  withError ? "first" : "second");
    }
    // The second run found the first file there and archived it.
    EXPECT_EQ(readFile(archived("Library/Preferences/com.example.app.plist")), "first");
}

// The moves of one run between the same two folders go through descriptors of those folders
// that the run's file manager keeps; what the run itself does to the destination folder, and a
// folder removed between two moves, still count as they would for a move by path.
TEST_F(TransferActionsTest, MovesOfOneRunFollowTheDestinationFolderAsItIsNow) {
    // Nothing refers to this object again. It is its lifetime that puts the moves below into one
    // run, so it has to stay in scope until the last of them.
    orl::ContainerRun run(*container, *fm);
    const std::string prefs = data + "/Library/Preferences";
    // Source and destination use the same spec, so the file goes from the real home's Preferences
    // to the same place in Data.
    auto move = [&](const std::string &name) {
        const std::string spec = "~/Library/Preferences/" + name;
        ErrorRef error;
        EXPECT_TRUE(perform(ORLContainerAction::actionMoveFrom(spec, spec), &error)) << name;
        EXPECT_FALSE(error) << name << ": " << error->summary();
    };
    // Several moves between the same two folders, so that the later ones can use the folders kept
    // from the first.
    for (const char *name : {"a.plist", "b.plist", "c.plist"}) {
        tmp.write(std::string("home/Library/Preferences/") + name, name);
        move(name);
        EXPECT_EQ(readFile(prefs + "/" + name), name);
    }
    // The run replaces the folder itself: the old one goes to the archive, and the next file
    // goes into the folder that is there now.
    tmp.write("home/Library/NewPreferences/new.plist", "new");
    // This replaces the folder behind an unchanged path. A descriptor kept from the moves above
    // would still lead to the old folder, which is in the archive by now.
    EXPECT_TRUE(
        perform(ORLContainerAction::actionMoveFrom("~/Library/NewPreferences", "~/Library/Preferences")));
    // The whole folder went to the archive, so a.plist is found there under its former relative
    // path.
    EXPECT_EQ(readFile(archived("Library/Preferences/a.plist")), "a.plist");
    tmp.write("home/Library/Preferences/d.plist", "d");
    move("d.plist");
    EXPECT_EQ(readFile(prefs + "/d.plist"), "d");
    // Finding new.plist beside d.plist shows that d.plist went into the replacement. Through the
    // old folder it would have landed in the archive.
    EXPECT_EQ(readFile(prefs + "/new.plist"), "new");
    // The folder removed between two moves is made again.
    std::filesystem::remove_all(prefs);
    tmp.write("home/Library/Preferences/e.plist", "e");
    // An open descriptor outlives the removal of its folder, but nothing can be created in a
    // removed folder any more. The move has to notice that and make the folder again by its path.
    move("e.plist");
    EXPECT_EQ(readFile(prefs + "/e.plist"), "e");
    EXPECT_FALSE(exists(home + "/Library/Preferences/e.plist"));
}

// Between two moves of one run the application (or anyone) renames or replaces a folder at one
// end: the second move acts on the folder its path names then, as a move by path would, not on
// the folder the run kept from the first move.
TEST_F(TransferActionsTest, MovesBetweenKeptFoldersActOnTheFolderThePathNamesNow) {
    const std::string outside = tmp.mkdir("outside");
    const auto outsideBefore = orl::test::snapshotTree(outside);
    // Gives a readable word for a missing file, so a failed comparison shows that the file is
    // absent and not merely different.
    auto textAt = [](const std::string &path) { return exists(path) ? readFile(path) : "<missing>"; };
    // One way of changing a folder between two moves. The change runs after a.plist was moved, and
    // check receives the outcome of moving b.plist.
    struct Case {
        // Each case works in a folder of its own under Library, so what one leaves behind doesn't
        // reach the next.
        const char *folder;
        std::function<void(const std::string &source, const std::string &dest)> change;
        std::function<void(bool ok, const ErrorRef &error, const std::string &source,
                           const std::string &dest)>
            check;
    };
    const std::vector<Case> cases{
        {"Renamed",
         [](const std::string &, const std::string &dest) {
             // A descriptor follows the renamed folder, while the path now names nothing. The two
             // ways of finding the destination therefore give different results.
             ASSERT_EQ(rename(dest.c_str(), (dest + ".renamed").c_str()), 0);
         },
         [&, textAt](bool ok, const ErrorRef &error, const std::string &, const std::string &dest) {
             EXPECT_TRUE(ok);
             EXPECT_FALSE(error) << error->summary();
             EXPECT_EQ(textAt(dest + "/b.plist"), "b") << "the named folder is made again";
             EXPECT_EQ(textAt(dest + ".renamed/a.plist"), "a");
             // A b.plist here would mean that the second move went through the kept folder.
             EXPECT_FALSE(exists(dest + ".renamed/b.plist"));
         }},
        {"ReplacedSource",
         [&](const std::string &source, const std::string &) {
             ASSERT_EQ(rename(source.c_str(), (source + ".old").c_str()), 0);
             // The helper wants a path relative to the test directory, so its path and the slash
             // after it are cut off: with /t as the test directory, /t/home/Library/X becomes
             // home/Library/X.
             tmp.write(source.substr(tmp.path().size() + 1) + "/b.plist", "new b");
         },
         [&, textAt](bool ok, const ErrorRef &error, const std::string &source, const std::string &dest) {
             EXPECT_TRUE(ok);
             EXPECT_FALSE(error) << error->summary();
             // Both source folders hold a b.plist, and the text tells them apart: "new b" comes
             // from the folder the path names now, "b" from the one that was renamed.
             EXPECT_EQ(textAt(dest + "/b.plist"), "new b") << "the named source is moved";
             EXPECT_FALSE(exists(source + "/b.plist"));
             EXPECT_EQ(textAt(source + ".old/b.plist"), "b") << "the renamed folder is left alone";
         }},
        {"LinkedOut",
         [&](const std::string &, const std::string &dest) {
             ASSERT_EQ(rename(dest.c_str(), (dest + ".aside").c_str()), 0);
             // The destination path now passes through a link that leaves the container, while a
             // kept descriptor would still lead to the real folder set aside.
             ASSERT_EQ(symlink(outside.c_str(), dest.c_str()), 0);
         },
         [&, textAt](bool ok, const ErrorRef &error, const std::string &source, const std::string &dest) {
             // This failure is not tolerated, unlike a move the kernel refuses: leaving the
             // container makes the action itself fail.
             EXPECT_FALSE(ok);
             ASSERT_TRUE(error);
             EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, EXDEV)) << error->summary();
             EXPECT_EQ(textAt(source + "/b.plist"), "b");
             // The file must not slip into the folder set aside either, although that one lies
             // inside the container.
             EXPECT_FALSE(exists(dest + ".aside/b.plist"));
             EXPECT_EQ(orl::test::snapshotTree(outside), outsideBefore);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string relative = std::string("Library/") + c.folder;
        tmp.write("home/" + relative + "/a.plist", "a");
        tmp.write("home/" + relative + "/b.plist", "b");
        const std::string source = home + "/" + relative, dest = data + "/" + relative;
        auto move = [&](const char *name, ErrorRef *error) {
            const std::string spec = "~/" + relative + "/" + name;
            return perform(ORLContainerAction::actionMoveFrom(spec, spec), error);
        };
        // A new run for each case, so no folder is kept from the case before.
        orl::ContainerRun run(*container, *fm);
        ErrorRef error;
        // Fatal, because without a first successful move there would be no kept folders and the
        // change below would test nothing.
        ASSERT_TRUE(move("a.plist", &error));
        ASSERT_EQ(readFile(dest + "/a.plist"), "a");
        // It must happen between the two moves: earlier, nothing has been kept yet; later, the
        // second move is already over.
        c.change(source, dest);
        const bool ok = move("b.plist", &error);
        c.check(ok, error, source, dest);
    }
}

// A move that the kernel refuses (a folder into itself) is logged once and tolerated through the
// kept folders too, with its error left in the location.
TEST_F(TransferActionsTest, AFailedMoveBetweenKeptFoldersIsLoggedAndTolerated) {
    tmp.write("home/Library/Containers/com.example.App/Data/a/x", "x");
    orl::log::ScopedCapture capture;
    ErrorRef error;
    // The parent of the destination, a/in, is made inside the source first. The rename then asks
    // for a folder to be put beneath itself, which the kernel refuses.
    EXPECT_TRUE(perform(ORLContainerAction::actionMoveFrom("${container}/a", "${container}/a/in/a"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(readFile(data + "/a/x"), "x");
    // The parent made before the refused move stays; the action does not undo it.
    EXPECT_TRUE(isFolder(data + "/a/in"));
    EXPECT_FALSE(exists(data + "/a/in/a"));
    // Nothing stood at the destination, so there was nothing to archive and no backup folder
    // appears.
    EXPECT_FALSE(exists(container->backupURL()->path()));
    const std::string line = "failed to move " + data + "/a to " + data + "/a/in/a: ";
    size_t logged = 0;
    // Counts the error lines that begin with this text. The reason after the colon is left out of
    // the comparison, and a second report of the same failure would make the count 2.
    for (const auto &entry : capture.sink().entries())
        logged += entry.level == orl::log::Level::Error && entry.message.find(line) == 0;
    EXPECT_EQ(logged, 1u);
}

// Source and destination are one file here. Archiving the destination first, as for other
// transfers, would take the source away with it, so the action has to stop before that.
TEST_F(TransferActionsTest, MoveOrCopyOntoItselfDoesNothing) {
    tmp.write("home/Library/Containers/com.example.App/Data/a", "same");
    orl::log::ScopedCapture capture;
    for (auto action : {ORLContainerAction::actionMoveFrom("${container}/a", "${container}/a"),
                        ORLContainerAction::actionCopyFrom("${container}/a", "${container}/a")}) {
        ErrorRef error;
        EXPECT_TRUE(perform(action, &error));
        EXPECT_FALSE(error);
    }
    EXPECT_EQ(readFile(data + "/a"), "same");
    // No backup folder means that the file was not even moved aside for a moment.
    EXPECT_FALSE(exists(container->backupURL()->path()));
    // With an empty error location nothing is logged; without one, the placeholder line.
    EXPECT_FALSE(capture.sink().containsFragment("ignoring attempt"));
    // The same move without an error location, which is the case that writes the log line.
    EXPECT_TRUE(perform(ORLContainerAction::actionMoveFrom("${container}/a", "${container}/a")));
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Error,
                                        "ignoring attempt to move " + data +
                                            "/a to itself: detailed error information not available"));
}

// A missing source is no error for a move, but its two halves differ: the destination's parent is
// still made, while an existing destination stays in place. A copy treats that destination
// differently, as a later test shows.
TEST_F(TransferActionsTest, MoveOfAMissingSourceMakesOnlyTheParent) {
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Old/kept", "kept");
    ErrorRef error;
    EXPECT_TRUE(
        perform(ORLContainerAction::actionMoveFrom("~/Library/Nothing/x", "~/Library/New/x"), &error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(isFolder(data + "/Library/New"));
    EXPECT_TRUE(
        perform(ORLContainerAction::actionMoveFrom("~/Library/Nothing", "~/Library/Old/kept"), &error));
    // Nothing could take the place of this file, so it is neither replaced nor archived.
    EXPECT_EQ(readFile(data + "/Library/Old/kept"), "kept");
    EXPECT_FALSE(exists(container->backupURL()->path()));
}

// The rule compares bytes: a source link stays where it is when its content is a prefix of the
// destination path. With /d for Data the destination is /d/Library/Caches, so /d/Library/Cach
// matches although no such folder exists, and /d/Library/Caches/deeper does not because it is
// longer.
TEST_F(TransferActionsTest, MoveLeavesASourceLinkWhoseContentBeginsTheDestination) {
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Caches/c", "contained");
    struct Case {
        std::string content;
        // Whether the link leaves the real home; false means that both ends stay as they were.
        bool moved;
    };
    const Case cases[] = {
        {data + "/Library", false},              // a prefix of the destination
        {data + "/Library/Caches", false},       // the destination itself
        {"Library/Caches", true},                // relative content never matches
        {data + "/Library/Cach", false},         // a plain byte prefix, not by components
        {data + "/Library/Caches/deeper", true}, // longer than the destination
    };
    for (const auto &c : cases) {
        // A case that did not move its link leaves it here, so the name is freed before the next
        // link is made.
        const std::string link = home + "/Library/Caches";
        ::unlink(link.c_str());
        tmp.mkdir("home/Library");
        ASSERT_EQ(symlink(c.content.c_str(), link.c_str()), 0);
        ErrorRef error;
        // The action succeeds either way, and leaving the link alone is not reported as an error.
        EXPECT_TRUE(
            perform(ORLContainerAction::actionMoveFrom("~/Library/Caches", "~/Library/Caches"), &error));
        EXPECT_FALSE(error);
        EXPECT_EQ(!isLink(link), c.moved) << c.content;
        if (c.moved) {
            // The link arrives with its content unchanged, not rewritten for its new place.
            EXPECT_EQ(linkContent(data + "/Library/Caches"), c.content);
            // Put the container's folder back for the next case.
            ASSERT_EQ(::unlink((data + "/Library/Caches").c_str()), 0);
            // The move had archived the container's own Caches folder. The next case needs it back
            // at the destination, and bringing it back also frees its place in the archive.
            ASSERT_EQ(::rename(archived("Library/Caches").c_str(), (data + "/Library/Caches").c_str()), 0);
        } else {
            EXPECT_EQ(readFile(data + "/Library/Caches/c"), "contained") << c.content;
        }
    }
}

// The plain case of a taken destination: the new file wins the name and the old one is kept in the
// archive.
TEST_F(TransferActionsTest, MoveOntoAnExistingDestinationArchivesIt) {
    tmp.write("home/Documents/report.txt", "new");
    tmp.write("home/Library/Containers/com.example.App/Data/Documents/report.txt", "old");
    EXPECT_TRUE(perform(
        ORLContainerAction::actionMoveFrom("${realhome}/Documents/report.txt", "~/Documents/report.txt")));
    EXPECT_EQ(readFile(data + "/Documents/report.txt"), "new");
    EXPECT_EQ(readFile(archived("Documents/report.txt")), "old");
}

// A move is tried before its destination is looked at: only a refusal because something is
// there archives the destination, and an archive that fails then fails the action. A move that
// fails for another reason leaves the destination where it is.
TEST_F(TransferActionsTest, MoveArchivesTheDestinationOnlyWhenItStandsInTheWay) {
    struct Case {
        const char *name;
        // Counts the calls to the file manager's move. With something at the destination, the
        // first call is the attempt, which is refused because the name is taken, and the second
        // carries the old item to the archive.
        unsigned failingMove; // 1: the move itself, 2: the archiving after the refused move
        // The expected result of the action: a failed transfer is tolerated, but a destination
        // that can't be archived fails the action.
        bool performs;
        const char *atDestination;
    };
    for (const Case &c : {Case{"move denied", 1, true, "old"}, Case{"archive denied", 2, false, "old"}}) {
        SCOPED_TRACE(c.name);
        tmp.write("home/Documents/y", "new");
        tmp.write("home/Library/Containers/com.example.App/Data/Documents/y", "old");
        // Made anew for each case, so the counting of calls starts from the beginning.
        FaultInjectingFileManager faulty;
        faulty.failNthCall(FaultInjectingFileManager::Operation::Move, c.failingMove, EACCES);
        ErrorRef error;
        EXPECT_EQ(ORLContainerAction::actionMoveFrom("~/Documents/y", "~/Documents/y")
                      ->performWithContainer(*container, faulty, &error),
                  c.performs);
        // An error is left in both cases, even in the one where the action reports success. A
        // caller can't tell the outcome from the error alone.
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, 513)) << error->summary();
        EXPECT_EQ(readFile(home + "/Documents/y"), "new");
        // Whichever step failed, the old file is still in its place and the new one still at its
        // source.
        EXPECT_EQ(readFile(data + "/Documents/y"), c.atDestination);
        EXPECT_FALSE(exists(archived("Documents/y")));
    }
}

// A copy replaces the destination as a whole. The old tree goes to the archive and is not merged
// with the new one, so its file "old" is looked up there.
TEST_F(TransferActionsTest, CopyKeepsTheSourceAndArchivesTheDestination) {
    const std::string source = tmp.write("home/Documents/tree/a/file", "content");
    // A link that points outside the tree. Following it would turn it into a regular file with the
    // target's content.
    ASSERT_EQ(symlink("/etc/passwd", (home + "/Documents/tree/link").c_str()), 0);
    tmp.write("home/Library/Containers/com.example.App/Data/Documents/tree/old", "old");
    EXPECT_TRUE(perform(ORLContainerAction::actionCopyFrom("~/Documents/tree", "~/Documents/tree")));
    EXPECT_EQ(readFile(source), "content");
    EXPECT_EQ(readFile(data + "/Documents/tree/a/file"), "content");
    EXPECT_EQ(linkContent(data + "/Documents/tree/link"), "/etc/passwd"); // copied as a link
    EXPECT_EQ(readFile(archived("Documents/tree/old")), "old");
}

// A copy clears its destination before it looks for the source, so with no source the old file
// ends up in the archive and nothing replaces it. A move in the same situation leaves the
// destination alone.
TEST_F(TransferActionsTest, CopyOfAMissingSourceStillArchivesTheDestination) {
    tmp.write("home/Library/Containers/com.example.App/Data/Documents/x", "old");
    ErrorRef error;
    EXPECT_TRUE(perform(ORLContainerAction::actionCopyFrom("~/Documents/x", "~/Documents/x"), &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(exists(data + "/Documents/x"));
    EXPECT_EQ(readFile(archived("Documents/x")), "old");
}

TEST_F(TransferActionsTest, AFailedTransferIsLoggedAndTolerated) {
    tmp.write("home/Documents/x", "x");
    FaultInjectingFileManager faulty;
    // Failing every call, and not just one, keeps the injected error in force for both runs of
    // each action below.
    faulty.failEveryCall(FaultInjectingFileManager::Operation::Move, EACCES);
    faulty.failEveryCall(FaultInjectingFileManager::Operation::Copy, EACCES);
    orl::log::ScopedCapture capture;
    for (auto action : {ORLContainerAction::actionMoveFrom("~/Documents/x", "~/Documents/x"),
                        ORLContainerAction::actionCopyFrom("~/Documents/x", "~/Documents/x")}) {
        ErrorRef error;
        // The result is true although nothing was transferred; the failure reaches the caller
        // through the error location and the log.
        EXPECT_TRUE(action->performWithContainer(*container, faulty, &error));
        ASSERT_TRUE(error) << action->description();
        EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, 513)) << error->summary();
        // This second call is the one that yields the line about missing details, which is checked
        // for the copy below.
        EXPECT_TRUE(action->performWithContainer(*container, faulty)); // and without a location
    }
    const std::string from = home + "/Documents/x", to = data + "/Documents/x";
    // Only the beginning is compared, because with an error location the line goes on with the
    // error's own text.
    EXPECT_TRUE(capture.sink().containsFragment("failed to move " + from + " to " + to + ": "));
    EXPECT_TRUE(
        capture.sink().contains(orl::log::Level::Error, "failed to copy " + from + " to " + to +
                                                            ": detailed error information not available"));
    EXPECT_EQ(readFile(from), "x");
}

// A missing source folder and an empty one both count as success, but they leave different things
// behind: a missing one creates no destination, an empty one does.
TEST_F(TransferActionsTest, ContentsOfAMissingOrEmptyFolder) {
    for (auto action : {ORLContainerAction::actionMoveContentsOf("~/Missing", "~/Missing"),
                        ORLContainerAction::actionCopyContentsOf("~/Missing", "~/Missing")}) {
        ErrorRef error;
        EXPECT_TRUE(perform(action, &error));
        EXPECT_FALSE(error);
        EXPECT_FALSE(exists(data + "/Missing"));
    }
    tmp.mkdir("home/Empty");
    EXPECT_TRUE(perform(ORLContainerAction::actionMoveContentsOf("~/Empty", "~/Empty")));
    EXPECT_TRUE(isFolder(data + "/Empty"));
    // The action moves what is in the folder, so the source folder itself remains.
    EXPECT_TRUE(isFolder(home + "/Empty"));
}

// The copy runs first and leaves the source complete. The move then finds the copied entries at
// its destination and has to archive them, so both ways of meeting an existing entry are covered.
TEST_F(TransferActionsTest, ContentsAreMovedOrCopiedEntryByEntry) {
    tmp.write("home/Library/Fonts/a.ttf", "a");
    tmp.write("home/Library/Fonts/b/c.ttf", "c");
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Fonts/a.ttf", "old a");
    tmp.write("home/Library/Containers/com.example.App/Data/Library/Fonts/kept", "kept");
    EXPECT_TRUE(perform(ORLContainerAction::actionCopyContentsOf("~/Library/Fonts", "~/Library/Fonts")));
    EXPECT_EQ(readFile(home + "/Library/Fonts/a.ttf"), "a");
    EXPECT_EQ(readFile(data + "/Library/Fonts/b/c.ttf"), "c");
    EXPECT_EQ(readFile(archived("Library/Fonts/a.ttf")), "old a");
    // An entry with no counterpart in the source stays where it is. Replacing the folder as a
    // whole would have archived this file too.
    EXPECT_EQ(readFile(data + "/Library/Fonts/kept"), "kept");

    EXPECT_TRUE(perform(ORLContainerAction::actionMoveContentsOf("~/Library/Fonts", "~/Library/Fonts")));
    EXPECT_TRUE(isFolder(home + "/Library/Fonts")); // the emptied source stays
    EXPECT_FALSE(exists(home + "/Library/Fonts/a.ttf"));
    EXPECT_EQ(readFile(data + "/Library/Fonts/a.ttf"), "a");
    EXPECT_EQ(readFile(archived("Library/Fonts/b/c.ttf")), "c"); // the copy, archived by the move
}

TEST_F(TransferActionsTest, MoveContentsStopsAtAnEntryWhoseDestinationCannotBeArchived) {
    for (const char *name : {"1", "2", "3", "4", "5"})
        tmp.write(std::string("home/Src/") + name, name);
    FaultInjectingFileManager faulty;
    // The order of a listing is not fixed, so the test asks for it and goes by position, not by
    // name. The expectations rest on the action visiting the entries in this same order.
    auto order = faulty.contentsOfDirectory(home + "/Src");
    ASSERT_TRUE(order);
    // Fatal, because the positions used below reach up to the fifth entry.
    ASSERT_EQ(order->size(), 5u);
    // Only the third entry has something at its destination; its archiving is the third move.
    tmp.write("home/Library/Containers/com.example.App/Data/Src/" + (*order)[2], "in the way");
    // The first two calls move the first two entries. The third archives what blocks the third
    // entry, with no attempt to move that entry beforehand, unlike a single move, where archiving
    // is the second call.
    faulty.failNthCall(FaultInjectingFileManager::Operation::Move, 3, EACCES);
    ErrorRef error;
    EXPECT_FALSE(ORLContainerAction::actionMoveContentsOf("~/Src", "~/Src")
                     ->performWithContainer(*container, faulty, &error));
    ASSERT_TRUE(error);
    // Positions 0 and 1 were moved before the failure and stay moved. Positions 2 to 4 are still
    // at the source, which shows that the action stopped and did not skip ahead.
    for (size_t i = 0; i < 5; ++i) {
        const std::string &name = (*order)[i];
        if (i < 2) {
            EXPECT_EQ(readFile(data + "/Src/" + name), name);
            EXPECT_FALSE(exists(home + "/Src/" + name));
        } else {
            EXPECT_EQ(readFile(home + "/Src/" + name), name) << "entry " << i << " was visited";
        }
    }
    // The item that could not be archived is still in its place, not overwritten by the entry.
    EXPECT_EQ(readFile(data + "/Src/" + (*order)[2]), "in the way");
}

// The application places an item at an entry's destination while the entries are being moved
// (after the destination folder was looked at): the item is archived and the entry moved all the same.
TEST_F(TransferActionsTest, MoveContentsArchivesAnItemPlacedWhileItRuns) {
    for (const char *name : {"1", "2"})
        tmp.write(std::string("home/Src/") + name, name);
    tmp.write("home/Library/Containers/com.example.App/Data/Src/kept", "kept");
    // A file manager that plays the application: just before the first move into the folder it
    // creates a file at that very destination, then lets the real move run into it.
    struct Planting : ::HostFileManager {
        std::string folder;
        // Stays true after the first success, so the file is planted once. Planting again would
        // block the second try that follows the archiving.
        bool planted = false;
        using HostFileManager::moveItemAt;
        bool moveItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error) override {
            // True for destinations beneath the folder only. Searching backwards from position 0
            // can match nowhere but at the start, so this tests for a prefix, and the added slash
            // keeps out names such as Src2.
            if (!planted && dst.path.rfind(folder + "/", 0) == 0) {
                // O_EXCL makes this fail when something already has the name, so only a file that
                // really is new counts as planted.
                int fd = open(dst.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                // The text is 16 bytes long, and a shorter write does not count as planted.
                planted = fd >= 0 && write(fd, "placed meanwhile", 16) == 16;
                if (fd >= 0) close(fd);
            }
            // The real move runs after the planting, so it meets the obstacle that was not there
            // when the folder was looked at.
            return HostFileManager::moveItemAt(src, dst, error);
        }
    } planting;
    planting.folder = data + "/Src";
    ErrorRef error;
    EXPECT_TRUE(ORLContainerAction::actionMoveContentsOf("~/Src", "~/Src")
                    ->performWithContainer(*container, planting, &error));
    EXPECT_FALSE(error) << error->summary();
    // Without a planted file the checks below would say nothing about the case this test is for.
    ASSERT_TRUE(planting.planted);
    for (const char *name : {"1", "2"}) {
        EXPECT_EQ(readFile(data + "/Src/" + name), name);
        EXPECT_FALSE(exists(home + "/Src/" + name));
    }
    EXPECT_EQ(readFile(data + "/Src/kept"), "kept");
    auto names = ::HostFileManager::defaultManager()->contentsOfDirectory(home + "/Src");
    ASSERT_TRUE(names);
    // Both entries left the source, including the one whose first move was blocked.
    EXPECT_TRUE(names->empty());
    bool archivedOne = false;
    // Which entry was moved first depends on the listing, so the planted file may lie in the
    // archive under either name.
    for (const char *name : {"1", "2"})
        archivedOne = archivedOne || (exists(archived(std::string("Src/") + name)) &&
                                      readFile(archived(std::string("Src/") + name)) == "placed meanwhile");
    EXPECT_TRUE(archivedOne);
}

// A source that exists but is no folder is a failure, while a missing one counts as having nothing
// to transfer. The error comes from the listing.
TEST_F(TransferActionsTest, AFailedListingFailsTheContentsActions) {
    tmp.write("home/NotAFolder", "file");
    ErrorRef error;
    EXPECT_FALSE(perform(ORLContainerAction::actionMoveContentsOf("~/NotAFolder", "~/NotAFolder"), &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, 256)) << error->summary();
    // The listing fails before anything is made at the destination.
    EXPECT_FALSE(exists(data + "/NotAFolder"));
}

} // namespace
