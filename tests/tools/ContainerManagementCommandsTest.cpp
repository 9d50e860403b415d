// orlctl list, remove, reset, snapshot, export, import and the archive's list, prune and restore:
// the built tool over real containers, with the snapshot store in a folder of the test's own.
#include "support/ContainerFiles.h"
#include "support/OrlctlContainerFixture.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using nlohmann::json;
using orl::test::lines;
using orl::test::ProcessResult;
using orl::test::snapshotTree;

// Uses lstat so that a symbolic link counts as present even when its target is gone. Any error,
// not just a missing file, reads as absent.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The inherited fixture has com.example.App in place at version 2 before a test starts, which is
// why the tests write into its Data or remove it without creating it first. What the tool did is
// then checked both in its output and on disk.
class ContainerManagementCommandsTest : public orl::test::OrlctlContainerFixture {
  protected:
    // Passed to the tool as XDG_STATE_HOME. Being new for each test, it starts without snapshots,
    // and the checks for an empty list or exactly one entry rely on that.
    std::string state = dir.mkdir("state");

    // An empty onHome means the fixture's own home. Another home still shares the same state
    // folder, since only --home changes.
    ProcessResult orlctl(std::vector<std::string> args, const std::string &onHome = "") {
        args.insert(args.begin(), {"--home", onHome.empty() ? home : onHome});
        return orl::test::runProcess(
            ORLCTL_PATH, args,
            {{"HOME", processHome}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_STATE_HOME", state}});
    }
    // Asks the tool instead of reading the store, so it sees what a user would. Output that is not
    // JSON makes json::parse throw, which fails the test.
    std::vector<json> snapshots() {
        auto r = orlctl({"snapshot", "list", "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return json::parse(r.out)["snapshots"].get<std::vector<json>>();
    }
    // Spells out the path below the temporary directory, so it has to agree with the fixture's
    // home and with kAppId.
    void writeData(const std::string &relative, const std::string &content) {
        dir.write("home/Library/Containers/com.example.App/Data/" + relative, content);
    }
};

TEST_F(ContainerManagementCommandsTest, ListShowsEachContainerWithItsSizes) {
    writeData("Documents/a.txt", std::string(1000, 'a'));
    // Five bytes in an archive folder. They must show up as "archive 5 B" and leave the 1000 bytes
    // of Data as they are, which proves that the two sizes are counted apart.
    dir.write("home/Library/Containers/com.example.App/OldData/20240115T143012.34-0800-1a2b3c4d/x", "12345");
    // Version 1 is one behind the current 2, hence "outdated" in the listing below.
    orl::test::writeContainer(home, "com.example.Old", orl::PlistValue(orl::test::containerMetadata(1)));
    dir.mkdir("home/Library/Group Containers/group.example.shared");

    auto r = orlctl({"list", "--size"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "com.example.App  version 2 current  owner none  data 1000 B  archive 5 B",
                                "com.example.Old  version 1 outdated  owner none  data 0 B  archive 0 B",
                                "group group.example.shared  " + home +
                                    "/Library/Group Containers/group.example.shared  0 B"}));

    r = orlctl({"list", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = json::parse(r.out);
    ASSERT_EQ(out["containers"].size(), 2u);
    EXPECT_EQ(out["containers"][0]["identifier"], "com.example.App");
    EXPECT_EQ(out["containers"][0]["containerPath"], containerPath);
    EXPECT_EQ(out["containers"][0]["hasLatestSchema"], true);
    EXPECT_EQ(out["containers"][0]["migrationState"], "finished");
    // Sizes appear only when --size asks for them; without it the field is absent rather than
    // zero.
    EXPECT_FALSE(out["containers"][0].contains("dataBytes"));
    EXPECT_EQ(out["groups"][0]["groupIdentifier"], "group.example.shared");

    r = orlctl({"info", kAppId, "--size", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["dataBytes"], 1000);
    EXPECT_EQ(json::parse(r.out)["archiveBytes"], 5);
}

TEST_F(ContainerManagementCommandsTest, RemoveSavesASnapshotThatRestoreBringsBack) {
    writeData("Documents/note.txt", "keep me");
    // Taken after the note is written and before the removal, so the comparison after the restore
    // covers the whole container and not just that file.
    const auto before = snapshotTree(containerPath);
    auto r = orlctl({"remove", kAppId});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    // Only the beginning is fixed, because the part after "@" is different for each snapshot. The
    // full name is read from the snapshot list further down.
    EXPECT_EQ(out[0].rfind("saved snapshot: com.example.App@", 0), 0u) << out[0];
    EXPECT_EQ(out[1], "removed: " + containerPath);
    EXPECT_FALSE(exists(containerPath));

    auto saved = snapshots();
    ASSERT_EQ(saved.size(), 1u);
    const std::string name = saved[0]["name"];
    EXPECT_EQ(saved[0]["identifier"], kAppId);
    // "keep me" is 7 bytes long and the only file content in Data.
    EXPECT_EQ(saved[0]["dataBytes"], 7);
    r = orlctl({"snapshot", "restore", name});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out), std::vector<std::string>{"restored: " + containerPath});
    EXPECT_EQ(snapshotTree(containerPath), before);

    // Restoring does not use the snapshot up: the same name works a second time, now under another
    // identifier, while the first container is back in place.
    r = orlctl({"snapshot", "restore", name, "--to", "com.example.Copy"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(orl::test::readFile(home + "/Library/Containers/com.example.Copy/Data/Documents/note.txt"),
              "keep me");

    r = orlctl({"snapshot", "forget", name});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "forgotten: " + name + "\n");
    EXPECT_TRUE(snapshots().empty());
    // Forgetting a name that is already gone is an error, not a silent success.
    r = orlctl({"snapshot", "forget", name});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: no snapshot named \"" + name + "\" (orlctl 6)\n");
}

TEST_F(ContainerManagementCommandsTest, PurgeRemovesWithoutSnapshotOnlyWhenConfirmed) {
    auto r = orlctl({"remove", kAppId, "--purge"}); // stdin is no terminal
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: remove --purge removes without a snapshot: confirm with --yes (orlctl 7)\n");
    // The refusal has to come before anything is deleted.
    EXPECT_TRUE(exists(containerPath + "/Data"));

    r = orlctl({"remove", kAppId, "--purge", "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "removed: " + containerPath + "\n");
    EXPECT_FALSE(exists(containerPath));
    EXPECT_TRUE(snapshots().empty());

    // The container is gone after the purge. For remove this is an ordinary failure with exit code
    // 1, unlike info, which exits with 3 for a container that does not exist.
    r = orlctl({"remove", kAppId});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: no container for com.example.App at " + containerPath + " (orlctl 6)\n");
}

TEST_F(ContainerManagementCommandsTest, ResetEmptiesDataKeepsASnapshotAndLaysItOutAgain) {
    writeData("Documents/old.txt", "old");
    auto r = orlctl({"reset", kAppId});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    // The snapshot line comes first, then the emptied folder, and the version line is last. Others
    // may stand between them, so the last one is reached through back().
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_EQ(out[1], "emptied: " + data);
    // Emptying puts the container back to version 0, so each schema step runs again; that is what
    // recreates Documents and Library/Preferences below.
    EXPECT_EQ(out.back(), "version: 0 -> 2");
    EXPECT_FALSE(exists(data + "/Documents/old.txt"));
    EXPECT_TRUE(exists(data + "/Documents"));
    EXPECT_TRUE(exists(data + "/Library/Preferences"));
    ASSERT_EQ(snapshots().size(), 1u);
    // The 3 bytes of "old" show that the snapshot was taken before Data was emptied.
    EXPECT_EQ(snapshots()[0]["dataBytes"], 3);
}

TEST_F(ContainerManagementCommandsTest, ExportThenImportOnAnotherHomeAndNoOverwriteWithoutReplace) {
    writeData("Documents/a.txt", "alpha");
    writeData("Library/Preferences/p.plist", "prefs");
    const std::string file = dir.sub("app.tar.zst");
    auto r = orlctl({"export", kAppId, file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("exported " + containerPath + " -> " + file + " (", 0), 0u) << r.out;
    // The file from the first export is still there, and export does not overwrite it.
    r = orlctl({"export", kAppId, file});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("exists (HostFileServices 516)"), std::string::npos) << r.err;

    const std::string other = dir.mkdir("other-home");
    r = orlctl({"import", file}, other);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string imported = other + "/Library/Containers/com.example.App";
    EXPECT_EQ(r.out, "imported: " + imported + "\n");
    // Compares complete container trees, so whatever the archive loses or changes on the way shows
    // here, not only differences in the two files written above.
    EXPECT_EQ(snapshotTree(imported), snapshotTree(containerPath));

    // Makes the live file differ from the exported one. "changed" must survive the refused import,
    // and "alpha" must return with --replace.
    writeData("Documents/a.txt", "changed");
    r = orlctl({"import", file});
    EXPECT_EQ(r.exitCode, 1);
    // POSIX 17 is EEXIST.
    EXPECT_EQ(r.err, "orlctl: a container exists at " + containerPath + " (POSIX 17)\n");
    EXPECT_EQ(orl::test::readFile(data + "/Documents/a.txt"), "changed");
    r = orlctl({"import", file, "--replace"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Replacing is not destructive: the container in the way is saved as a snapshot first.
    EXPECT_EQ(lines(r.out)[0].rfind("saved snapshot: com.example.App@", 0), 0u) << r.out;
    EXPECT_EQ(orl::test::readFile(data + "/Documents/a.txt"), "alpha");

    // The other home already holds this container, yet the error expected is about the unreadable
    // archive and not about the container that exists.
    const std::string junk = dir.write("junk.tar.zst", std::string(2048, 'j'));
    r = orlctl({"import", junk}, other);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("orlctl: cannot read the archive: ", 0), 0u) << r.err;
}

TEST_F(ContainerManagementCommandsTest, ArchiveListsEverythingAndPrunesWhatIsPastRetention) {
    // The folder name carries the time of archiving with its zone offset. This one is far older
    // than the 30 days of retention, so it is the one that prune has to take.
    const std::string old = "20240115T143012.34-0800-1a2b3c4d";
    dir.write("home/Library/Containers/com.example.App/OldData/" + old + "/Library/Preferences/x.plist",
              "xx");
    // An empty directory has no file to stand for it, so it must be listed as an item itself.
    // Library and Preferences are not listed, because x.plist already shows them through its path.
    dir.mkdir("home/Library/Containers/com.example.App/OldData/" + old + "/Empty");
    writeData("Documents/d.txt", "d");
    auto r = orlctl({"perform", "--signing-id", kAppId, "unlink", "Documents"}); // archives into a new folder
    ASSERT_EQ(r.exitCode, 0) << r.err;

    r = orlctl({"archive", "list", kAppId, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = json::parse(r.out);
    EXPECT_EQ(out["retentionDays"], 30);
    EXPECT_EQ(out["expiredFolders"], 1);
    // Two items from the old folder, then one from the folder that unlink has just made.
    ASSERT_EQ(out["items"].size(), 3u) << r.out;
    EXPECT_EQ(out["items"][0]["folder"], old);
    EXPECT_EQ(out["items"][0]["path"], "Empty");
    EXPECT_EQ(out["items"][0]["type"], "directory");
    // The name says 14:30:12.34 at -0800; adding the 8 hours gives 22:30:12.34 UTC, printed with
    // six decimals.
    EXPECT_EQ(out["items"][0]["stamp"], "2024-01-15T22:30:12.340000Z");
    EXPECT_EQ(out["items"][1]["path"], "Library/Preferences/x.plist");
    EXPECT_EQ(out["items"][1]["size"], 2);
    EXPECT_EQ(out["items"][2]["path"], "Documents/d.txt");
    EXPECT_NE(out["items"][2]["folder"], old);

    r = orlctl({"archive", "list", kAppId});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out).back(),
              "retention: 30 days; 1 archive folders older (orlctl archive prune com.example.App)");

    r = orlctl({"archive", "prune", kAppId});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the expired folder goes. The new one is within retention, so the next prune finds
    // nothing to do.
    EXPECT_EQ(r.out, "removed " + containerPath + "/OldData/" + old + "\n");
    r = orlctl({"archive", "prune", kAppId});
    EXPECT_EQ(r.out, "nothing to prune\n");
    // Zero days puts even the folder made a moment ago past the limit; one line of output means
    // one folder removed.
    r = orlctl({"archive", "prune", kAppId, "--older-than", "0"});
    EXPECT_EQ(lines(r.out).size(), 1u) << r.out;
    // The list stays an empty array when nothing is left, and retentionDays is still 30 because
    // --older-than applied to that one run.
    EXPECT_EQ(orlctl({"archive", "list", kAppId, "--json"}).out,
              "{\"expiredFolders\":0,\"items\":[],\"retentionDays\":30}\n");
}

TEST_F(ContainerManagementCommandsTest, ArchiveRestoreToAnotherPlaceOrReplacingTheItemInTheWay) {
    const std::string folder = containerPath + "/OldData/20240115T143012.34-0800-1a2b3c4d";
    dir.write(
        "home/Library/Containers/com.example.App/OldData/20240115T143012.34-0800-1a2b3c4d/Documents/x.txt",
        "archived");
    writeData("Documents/x.txt", "current");

    // Without an option the occupied target stops the restore, and the current file must be
    // untouched.
    auto r = orlctl({"archive", "restore", kAppId, "Documents/x.txt"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(orl::test::readFile(data + "/Documents/x.txt"), "current");

    // The target of --to is taken relative to Data. The archived item stays where it is, or the
    // restore with --replace below would have nothing to take.
    r = orlctl({"archive", "restore", kAppId, "Documents/x.txt", "--to", "Documents/copy.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, folder + "/Documents/x.txt -> " + data + "/Documents/copy.txt\n");
    EXPECT_EQ(orl::test::readFile(data + "/Documents/copy.txt"), "archived");

    r = orlctl({"archive", "restore", kAppId, "Documents/x.txt", "--replace"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first line tells where the displaced file went, the second is the restore itself.
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0].rfind("archived " + data + "/Documents/x.txt -> " + containerPath + "/OldData/", 0), 0u)
        << out[0];
    // Cuts the destination out of "archived A -> B": the separator is four characters long, so the
    // path begins four past its start. Reading that file proves that the replaced content was
    // kept.
    const std::string displaced = out[0].substr(out[0].find(" -> ") + 4);
    EXPECT_EQ(orl::test::readFile(displaced), "current");
    EXPECT_EQ(orl::test::readFile(data + "/Documents/x.txt"), "archived");

    // This path would climb out of Data and land on the container's own metadata file, so it is
    // refused as wrong usage.
    r = orlctl({"archive", "restore", kAppId, "Documents/x.txt", "--to", "../Container.plist"});
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(ContainerManagementCommandsTest, UpgradePrintsWhatItArchived) {
    // Sets the container's recorded version back to 1, so that only the 1 -> 2 step is left to
    // run.
    orl::test::writeContainer(home, kAppId, orl::PlistValue(orl::test::containerMetadata(1)));
    // That step makes Desktop a symbolic link. A real folder with a file in it stands in the way,
    // and has to be archived as a whole before the link can be made.
    writeData("Desktop/f.txt", "mine");
    auto r = orlctl({"upgrade", kAppId});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0].rfind("archived " + data + "/Desktop -> " + containerPath + "/OldData/", 0), 0u)
        << out[0];
    EXPECT_EQ(orl::test::readFile(out[0].substr(out[0].find(" -> ") + 4) + "/f.txt"), "mine");
    EXPECT_EQ(out[1], "version: 1 -> 2");
}

} // namespace
