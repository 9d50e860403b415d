// Creating a container, with its migration, while the application swaps the folder that the
// preference files move into for a link out of the container: nothing outside may change, and
// every preference file ends at its source or in the container's real folder, never lost.
#include <orl/ORLMutableContainer.h>
#include <orl/ScriptProgressObserver.h>
#include <orl/SigningKey.h>

#include "platform/ScopedDescriptor.h"
#include "support/CreationFixture.h"
#include "support/FolderSwapper.h"
#include "support/TreeSnapshot.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace orl;
using namespace orl::test;

namespace {

constexpr int kPreferenceFiles = 60;

class MigrationRace : public CreationFixture {
  protected:
    std::string prefsDir() const { return containerPath + "/Data/Library/Preferences"; }

    // The preference files of one migration, written into the real home; their names.
    std::vector<std::string> writePreferences(const std::string &content) {
        std::vector<std::string> names;
        for (int i = 0; i < kPreferenceFiles; ++i) {
            names.push_back("com.example.App." + std::to_string(i) + ".plist");
            tmp.write("home/Library/Preferences/" + names.back(), content);
        }
        return names;
    }

    // Each file is at its source or in `folder` (the container's real preference folder, under
    // whatever name it now has), exactly once, with its content; the number that moved.
    int expectEachFileOnce(const std::vector<std::string> &names, const std::string &folder,
                           const std::string &content) {
        int moved = 0;
        for (const auto &name : names) {
            const std::string source = home + "/Library/Preferences/" + name;
            const bool atSource = std::filesystem::is_regular_file(source);
            const bool atDestination = std::filesystem::is_regular_file(folder + "/" + name);
            EXPECT_NE(atSource, atDestination) << name << (atSource ? " is in both places" : " is lost");
            if (atSource != atDestination) {
                EXPECT_EQ(readFile(atSource ? source : folder + "/" + name), content) << name;
            }
            moved += atDestination;
        }
        return moved;
    }
};

// Calls `afterAction` with the index of each action that finished.
struct AfterEachAction : ScriptProgressObserver {
    std::function<void(size_t)> afterAction;
    void actionDidFinish(size_t index, size_t, const std::string &, bool, const ErrorRef &) override {
        afterAction(index);
    }
};

} // namespace

TEST_F(MigrationRace, PreferencesNeverLandOutsideTheContainer) {
    const std::string outside = tmp.mkdir("outside");
    tmp.write("outside/keep", "outside");
    const auto outsideBefore = snapshotTree(outside);
    const std::string prefsDir = containerPath + "/Data/Library/Preferences";

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> swaps{0};
    std::thread attacker([&] {
        const std::string swap = prefsDir + ".swap";
        while (!stop.load()) {
            struct stat st;
            if (::lstat(swap.c_str(), &st) != 0) ::symlink(outside.c_str(), swap.c_str());
            if (::renameat2(AT_FDCWD, prefsDir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    uint64_t rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        tmp.write("home/Library/Preferences/com.example.App.plist", "prefs " + std::to_string(rounds));
        ErrorRef error;
        create(&error, ORLMutableContainerOptionCreate | ORLMutableContainerOptionIgnoreMigrationFailures);
        ::unlink((containerPath + "/Container.plist").c_str());
        ++rounds;
        if (snapshotTree(outside) != outsideBefore) break;
    }
    stop = true;
    attacker.join();
    EXPECT_GT(rounds, 0u);
    EXPECT_GT(swaps.load(), 0u) << "the attacking thread never swapped";
    EXPECT_EQ(snapshotTree(outside), outsideBefore) << "after " << rounds << " rounds";
}

// The moves of one migration go between folders kept open for the run. Between two files the
// application moves the real preference folder aside and plants a link to a folder outside the
// container in its place: the later files follow the folder they were going to (inside the
// container), none reaches the outside folder, and none is lost.
TEST_F(MigrationRace, ALinkPlantedBetweenTwoFilesLeadsNoFileOutside) {
    const std::string outside = tmp.mkdir("outside");
    tmp.write("outside/keep", "outside");
    const auto outsideBefore = snapshotTree(outside);
    const auto names = writePreferences("prefs");
    const std::string moved = prefsDir() + ".moved";

    AfterEachAction observer;
    bool planted = false;
    observer.afterAction = [&](size_t index) {
        // After a few files, once the folder exists: moved aside, a link to outside in its place.
        if (planted || index < 5 || !std::filesystem::is_directory(prefsDir())) return;
        ASSERT_EQ(::rename(prefsDir().c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), prefsDir().c_str()), 0);
        planted = true;
    };
    ErrorRef error;
    auto created = ORLMutableContainer::containerForCodeIdentity(
        identity, home, ORLMutableContainerOptionCreate | ORLMutableContainerOptionIgnoreMigrationFailures,
        observer, &error);
    ASSERT_TRUE(created) << (error ? error->summary() : "");
    ASSERT_TRUE(planted) << "the migration never made the preference folder";
    EXPECT_EQ(snapshotTree(outside), outsideBefore);
    // Nothing was written through the link, and every file is accounted for in the real folder.
    EXPECT_TRUE(std::filesystem::is_symlink(prefsDir()));
    EXPECT_GT(expectEachFileOnce(names, moved, "prefs"), 5);
}

// The whole migration of many files while another thread exchanges the real preference folder
// with a link to a folder outside the container, round after round.
TEST_F(MigrationRace, ManyFilesNeverLandOutsideTheContainerWhileTheFolderIsSwapped) {
    const std::string outside = tmp.mkdir("outside");
    tmp.write("outside/keep", "outside");
    const auto outsideBefore = snapshotTree(outside);

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    uint64_t rounds = 0, swaps = 0;
    int movedInAll = 0;
    while (std::chrono::steady_clock::now() < end || rounds < 3) {
        // A fresh container each round whose preference folder exists, and the link it is
        // swapped with.
        std::filesystem::remove_all(containerPath);
        std::filesystem::create_directories(prefsDir());
        ASSERT_EQ(::symlink(outside.c_str(), (prefsDir() + ".swap").c_str()), 0);
        const std::string content = "prefs " + std::to_string(rounds);
        const auto names = writePreferences(content);
        ScopedDescriptor library(::open((containerPath + "/Data/Library").c_str(), O_PATH | O_DIRECTORY));
        ASSERT_TRUE(library.valid());
        {
            FolderSwapper swapper(library.get(), "Preferences", library.get(), "Preferences.swap");
            ErrorRef error;
            create(&error,
                   ORLMutableContainerOptionCreate | ORLMutableContainerOptionIgnoreMigrationFailures);
            swapper.stop(); // the real folder is back under its name
            swaps += swapper.swaps();
        }
        ++rounds;
        ASSERT_EQ(snapshotTree(outside), outsideBefore) << "after " << rounds << " rounds";
        movedInAll += expectEachFileOnce(names, prefsDir(), content);
        if (HasFailure()) break;
        // What is left at the source goes with the next round's files.
    }
    EXPECT_GT(swaps, 0u) << "the attacking thread never swapped";
    EXPECT_GT(movedInAll, 0) << "no file was ever migrated";
}

// The application swaps its whole bundle with an impostor claiming the same signing identifier
// (self-signed), and its signed manifest with an unsigned one, while creations run: nothing that
// was swapped in may be used, whatever the interleaving.
TEST_F(MigrationRace, NothingOfASwappedInBundleOrManifestIsUsed) {
    auto owner = SigningKey::generate();
    auto impostorKey = SigningKey::generate();
    BundleSpec trusted;
    trusted.key = owner;
    std::filesystem::remove_all(bundlePath);
    remakeBundle(trusted);
    auto manifestMoving = [](const std::string &name) {
        return PlistValue(
            PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("Library/Caches/" + name)})}});
    };
    writeManifest(manifestMoving("signed"), trusted);
    const std::string impostor = tmp.sub("Impostor.app");
    BundleSpec claim;
    claim.key = impostorKey;
    makeSignedBundle(impostor, claim);
    writePlistFile(impostor + "/Contents/Resources/container-migration.plist", manifestMoving("impostor"));
    signBundle(impostor, claim);
    const std::string unsigned_ = tmp.sub("unsigned/container-migration.plist");
    tmp.mkdir("unsigned");
    writePlistFile(unsigned_, manifestMoving("unsigned"));

    ScopedDescriptor top(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ScopedDescriptor resources(
        ::open((bundlePath + "/Contents/Resources").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ScopedDescriptor unsignedFolder(::open(tmp.sub("unsigned").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top.valid() && resources.valid() && unsignedFolder.valid());

    const std::string caches = home + "/Library/Caches/";
    int migrated = 0;
    uint64_t swaps = 0;
    for (int round = 0; round < 40; ++round) {
        for (const char *name : {"signed", "impostor", "unsigned"})
            if (!std::filesystem::exists(caches + name))
                tmp.write(std::string("home/Library/Caches/") + name + "/f", name);
        std::filesystem::remove_all(containerPath);
        {
            FolderSwapper bundles(top.get(), "App.app", top.get(), "Impostor.app");
            FolderSwapper manifests(resources.get(), "container-migration.plist", unsignedFolder.get(),
                                    "container-migration.plist");
            ErrorRef error;
            auto c = ORLMutableContainer::containerForApplicationAtURL(
                URL::fileURLWithPath(bundlePath), home, ORLMutableContainerOptionCreate, &error);
            bundles.stop();
            manifests.stop();
            swaps += bundles.swaps() + manifests.swaps();
            // A creation may fail (a file changed while it was read) or skip the migration; it
            // never moves what was swapped in.
            if (c && !c->migrationSkippedReason()) ++migrated;
        }
        EXPECT_TRUE(std::filesystem::exists(caches + "impostor/f")) << "round " << round;
        EXPECT_TRUE(std::filesystem::exists(caches + "unsigned/f")) << "round " << round;
        EXPECT_FALSE(std::filesystem::exists(containerPath + "/Data/Library/Caches/impostor"));
        EXPECT_FALSE(std::filesystem::exists(containerPath + "/Data/Library/Caches/unsigned"));
        // The swappers may have left the names exchanged: put them back.
        struct stat st;
        if (::stat((bundlePath + "/Contents/Resources/container-migration.plist").c_str(), &st) == 0 &&
            readFile(unsigned_).find("signed") != std::string::npos &&
            readFile(unsigned_).find("unsigned") == std::string::npos)
            ::renameat2(resources.get(), "container-migration.plist", unsignedFolder.get(),
                        "container-migration.plist", RENAME_EXCHANGE);
        auto owned = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath));
        if (owned && owned->signerKey() != owner->publicKey())
            ::renameat2(top.get(), "App.app", top.get(), "Impostor.app", RENAME_EXCHANGE);
    }
    EXPECT_GT(swaps, 0u);
    RecordProperty("creationsThatMigrated", migrated);
}
