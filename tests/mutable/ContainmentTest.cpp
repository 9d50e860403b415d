// Symbolic links that the application plants in its data directory never lead the archive,
// folder creation or restore outside the container.
#include <orl/ORLContainerArchivedFile.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>

#include "mutable/Makedir.h"
#include "support/FileStatus.h"
#include "support/RunOf.h"
#include "support/TempDir.h"
#include "support/TestMutableContainer.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::test::isFolder;

using orl::test::readFile;
using orl::test::snapshotTree;
using orl::test::TempDir;
using orl::test::TestMutableContainer;

class ContainmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.mkdir("home");
        containerPath = home + "/Library/Containers/com.example.App";
        data = tmp.mkdir("home/Library/Containers/com.example.App/Data");
        realHomeFolder = tmp.mkdir("home/Documents");
        tmp.write("home/Documents/report.txt", "report");
        outside = tmp.mkdir("outside");
        tmp.write("outside/secret.txt", "secret");
        tmp.mkdir("outside/Library");
        // The planted links: to a folder of the real home, to a folder outside the home, and a
        // relative one that climbs out.
        plant(realHomeFolder, data + "/toHome");
        plant(outside, data + "/toOutside");
        plant("../../../../../outside", data + "/climbs");
        // One that climbs out past a folder that does not exist.
        plant("nowhere/../../../../../../outside", data + "/climbsPastNothing");
        container = TestMutableContainer::make(home, containerPath);
        fm = std::make_shared<ORLContainerFileManager>(container);
        homeBefore = snapshotTree(realHomeFolder);
        outsideBefore = snapshotTree(outside);
    }
    void TearDown() override {
        EXPECT_EQ(snapshotTree(realHomeFolder), homeBefore) << "the real home's folder changed";
        EXPECT_EQ(snapshotTree(outside), outsideBefore) << "the folder outside the home changed";
    }
    void plant(const std::string &target, const std::string &at) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    }
    // Expects the refusal for `path` (relative to the data directory).
    void expectLeadsOut(const ErrorRef &error, const std::string &relative) {
        ASSERT_TRUE(error) << relative;
        EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, EXDEV)) << error->summary();
        EXPECT_EQ(error->localizedDescription(), "path \"~/Library/Containers/com.example.App/Data/" +
                                                     relative +
                                                     "\" leads out of the container through a symbolic link");
    }
    bool backup(const std::string &relative, ErrorRef *error) {
        return container->backupFile(orl::URL::fileURLWithPath(data + "/" + relative), *fm, error);
    }

    TempDir tmp;
    std::string home, containerPath, data, realHomeFolder, outside;
    std::shared_ptr<TestMutableContainer> container;
    std::shared_ptr<ORLContainerFileManager> fm;
    std::map<std::string, std::string> homeBefore, outsideBefore;
};

TEST_F(ContainmentTest, MakedirRefusesLinksThatLeadOut) {
    for (const char *relative : {"toHome/sub", "toOutside/sub/deeper", "climbs/sub", "toOutside/secret.txt",
                                 "toOutside/Library", "toHome", "climbs", "climbsPastNothing/sub"}) {
        ErrorRef error;
        EXPECT_FALSE(orl::makedir(data + "/" + relative, *orl::test::runOf(*container, *fm),
                                  orl::MakedirLinks::Follow, &error))
            << relative;
        expectLeadsOut(error, relative);
    }
    EXPECT_FALSE(std::filesystem::exists(containerPath + "/OldData")) << "nothing was archived";
}

TEST_F(ContainmentTest, MakedirWithoutFollowingReplacesOnlyTheLink) {
    ErrorRef error;
    ASSERT_TRUE(orl::makedir(data + "/toHome", *orl::test::runOf(*container, *fm), orl::MakedirLinks::Replace,
                             &error))
        << error->summary();
    EXPECT_TRUE(isFolder(data + "/toHome"));
}

TEST_F(ContainmentTest, BackupNeverMovesWhatALinkLeadsTo) {
    for (const char *relative : {"toHome/report.txt", "toOutside/secret.txt", "climbs/secret.txt",
                                 "toOutside/Library", "climbsPastNothing/secret.txt"}) {
        ErrorRef error;
        EXPECT_FALSE(backup(relative, &error)) << relative;
        expectLeadsOut(error, relative);
    }
    // The links themselves lie inside the container: archiving one removes it.
    ErrorRef error;
    EXPECT_TRUE(backup("toOutside", &error));
    EXPECT_FALSE(std::filesystem::is_symlink(data + "/toOutside"));
}

TEST_F(ContainmentTest, ALinkInTheArchiveIsNotFollowedOut) {
    // An archive folder whose "Library" leads out (say, from a folder archived with a link in it).
    // The object makes its archive folder with the first item it archives.
    tmp.write("home/Library/Containers/com.example.App/Data/first", "first");
    ASSERT_TRUE(backup("first", nullptr));
    const std::string archive = container->backupURL()->path();
    plant(outside, archive + "/Library");
    const std::string item =
        tmp.write("home/Library/Containers/com.example.App/Data/Library/secret.txt", "mine");
    ErrorRef error;
    EXPECT_FALSE(backup("Library/secret.txt", &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, EXDEV)) << error->summary();
    EXPECT_EQ(readFile(item), "mine");
}

TEST_F(ContainmentTest, RestoreDoesNotCopyThroughALinkOut) {
    const std::string item =
        tmp.write("home/Library/Containers/com.example.App/Data/Prefs/new.plist", "archived");
    ASSERT_TRUE(backup("Prefs/new.plist", nullptr));
    std::filesystem::remove_all(data + "/Prefs");
    plant(outside, data + "/Prefs");
    auto listed = container->archivedFilesMatchingPath("Prefs/new.plist");
    ASSERT_TRUE(listed && listed->size() == 1);
    ErrorRef error;
    EXPECT_FALSE(container->restoreFile(*listed->front(), *fm, &error));
    expectLeadsOut(error, "Prefs/new.plist");
}

TEST_F(ContainmentTest, LinksThatStayInsideAreFollowed) {
    tmp.mkdir("home/Library/Containers/com.example.App/Data/real");
    plant("../Data/real", data + "/inside");
    plant(data + "/real", data + "/absoluteInside");
    ASSERT_TRUE(
        orl::makedir(data + "/inside/made", *orl::test::runOf(*container, *fm), orl::MakedirLinks::Follow));
    ASSERT_TRUE(orl::makedir(data + "/absoluteInside/made2", *orl::test::runOf(*container, *fm),
                             orl::MakedirLinks::Follow));
    EXPECT_TRUE(isFolder(data + "/real/made"));
    EXPECT_TRUE(isFolder(data + "/real/made2"));

    // Archiving through an inside link moves the item it reaches, under the path as given.
    tmp.write("home/Library/Containers/com.example.App/Data/real/file.txt", "f");
    ErrorRef error;
    ASSERT_TRUE(backup("inside/file.txt", &error)) << error->summary();
    EXPECT_EQ(readFile(container->backupURL()->path() + "/inside/file.txt"), "f");
    EXPECT_FALSE(std::filesystem::exists(data + "/real/file.txt"));
}

TEST_F(ContainmentTest, ALinkOutOfTheDataDirectoryReplacesNothingThere) {
    // A link to the container directory itself: what it reaches is the container's, not the
    // application's, and is neither archived nor replaced by a folder.
    const std::string metadata = tmp.write("home/Library/Containers/com.example.App/Container.plist", "meta");
    plant("..", data + "/toContainer");
    ErrorRef error;
    EXPECT_TRUE(backup("toContainer/Container.plist", &error)) << error->summary();
    EXPECT_TRUE(orl::makedir(data + "/toContainer/Container.plist", *orl::test::runOf(*container, *fm),
                             orl::MakedirLinks::Follow, &error))
        << error->summary();
    EXPECT_EQ(readFile(metadata), "meta");
    // Nor is the data directory itself archived when a link leads back to it.
    tmp.write("home/Library/Containers/com.example.App/Data/kept.txt", "kept");
    error.reset();
    EXPECT_FALSE(backup("toContainer/Data", &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileWriteNoPermission))
        << error->summary();
    EXPECT_EQ(readFile(data + "/kept.txt"), "kept");
    EXPECT_FALSE(std::filesystem::exists(containerPath + "/OldData")) << "nothing was archived";
}

TEST_F(ContainmentTest, ADataDirectoryThatIsALinkStillWorks) {
    // The data directory itself is the container's, not the application's: it may live elsewhere.
    const std::string store = tmp.mkdir("store");
    const std::string linkedContainer = tmp.mkdir("home/Library/Containers/com.example.Linked");
    plant(store, linkedContainer + "/Data");
    auto linked = TestMutableContainer::make(home, linkedContainer);
    ORLContainerFileManager linkedFm(linked);
    ASSERT_TRUE(orl::makedir(linkedContainer + "/Data", *orl::test::runOf(*linked, linkedFm),
                             orl::MakedirLinks::Follow));
    ASSERT_TRUE(orl::makedir(linkedContainer + "/Data/Library/Caches", *orl::test::runOf(*linked, linkedFm),
                             orl::MakedirLinks::Follow));
    EXPECT_TRUE(isFolder(store + "/Library/Caches"));
    tmp.write("store/Library/Caches/c.db", "db");
    ErrorRef error;
    ASSERT_TRUE(linked->backupFile(orl::URL::fileURLWithPath(linkedContainer + "/Data/Library/Caches/c.db"),
                                   linkedFm, &error))
        << error->summary();
    EXPECT_EQ(readFile(linked->backupURL()->path() + "/Library/Caches/c.db"), "db");
}

} // namespace
