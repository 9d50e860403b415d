// Creating a container, with its migration, while the application swaps the folder that the
// preference files move into for a link out of the container: nothing outside may change.
#include <orl/ORLMutableContainer.h>

#include "support/CreationFixture.h"
#include "support/TreeSnapshot.h"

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
// Creates the container over and over for 700 ms while a second thread keeps exchanging its
// Preferences folder with a symlink to `outside`. The main thread compares a snapshot of `outside`
// with the one taken at the start, after each round and once more after the join. The two threads
// share the stop flag, the swap counter and the file system.
class MigrationRace : public CreationFixture {};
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
            // RENAME_EXCHANGE needs both names to exist, so the link is put in place first. While
            // Preferences is missing the call fails, and the swap isn't counted.
            if (::lstat(swap.c_str(), &st) != 0) ::symlink(outside.c_str(), swap.c_str());
            if (::renameat2(AT_FDCWD, prefsDir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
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
        // Leaving at the first difference makes `rounds` in the failure message the round that
        // caused it.
        if (snapshotTree(outside) != outsideBefore) break;
    }
    stop = true;
    attacker.join();
    EXPECT_GT(rounds, 0u);
    EXPECT_GT(swaps.load(), 0u) << "the attacking thread never swapped";
    EXPECT_EQ(snapshotTree(outside), outsideBefore) << "after " << rounds << " rounds";
}
