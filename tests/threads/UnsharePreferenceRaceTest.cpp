// The unshare-preference action while the application swaps the container's Preferences folder
// with a link to a folder outside the container (rename-exchange in a loop, in another thread):
// neither the move nor the restore from the archive ever writes outside.
#include <orl/ORLContainerAction.h>

#include "support/MutableContainerFixture.h"
#include "support/TreeSnapshot.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using orl::test::snapshotTree;

constexpr const char *kPlain = "Library/Preferences/com.example.app.plist";

using UnsharePreferenceRace = orl::test::MutableContainerFixture;

TEST_F(UnsharePreferenceRace, StaysInsideWhileAFolderIsSwapped) {
    const std::string outside = tmp.mkdir("outside");
    tmp.write("outside/com.example.app.plist", "must stay");
    const std::string prefs = tmp.mkdir("home/Library/Containers/com.example.App/Data/Library/Preferences");
    const std::string link = data + "/Library/swap";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    tmp.write("home/Library/Containers/com.example.App/OldData/20240101T000000.00+0000-00000001/" +
                  std::string(kPlain),
              "archived");
    const std::string trigger = containerPath + "/.com.example.app.unshared";
    const auto before = snapshotTree(outside);
    auto action = ORLContainerAction::actionUnsharePreferenceDomain("com.example.app");
    // The real folder, wherever the swapping puts it: the test removes the copy through it.
    const int realPrefs = open(prefs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(realPrefs, 0);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (syscall(SYS_renameat2, AT_FDCWD, prefs.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8); ++i) {
        // First run (moves the home file in), then a later run (restores from the archive
        // after the copy is gone).
        unlink(trigger.c_str());
        tmp.write("home/" + std::string(kPlain), "from home");
        action->performWithContainer(*container, *fm, nullptr);
        unlinkat(realPrefs, "com.example.app.plist", 0);
        action->performWithContainer(*container, *fm, nullptr);
    }
    stop = true;
    swapper.join();
    close(realPrefs);
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(snapshotTree(outside), before) << "a write went outside the container";
}

} // namespace
