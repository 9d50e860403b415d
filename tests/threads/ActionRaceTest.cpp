// An application that swaps a folder on an action's path for a link to a folder outside the
// container (rename-exchange in a loop, in another thread) while the action runs again and again
// never gets a write outside the container.
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerFileManager.h>

#include "hostfs/BackupExclusion.h"
#include "support/MutableContainerFixture.h"
#include "support/TreeSnapshot.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using orl::test::snapshotTree;

constexpr int kRounds = 150;
constexpr auto kTimeLimit = std::chrono::seconds(8);

int exchange(const std::string &a, const std::string &b) {
    return static_cast<int>(
        syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

class ActionRaceTest : public orl::test::MutableContainerFixture {
  protected:
    void SetUp() override {
        MutableContainerFixture::SetUp();
        // Outside: the same names the actions write, so that a redirected write changes them.
        for (const char *where : {"outside", "home/Documents"}) {
            const std::string w = where;
            tmp.write(w + "/victim", "must stay");
            tmp.write(w + "/copied", "must stay");
            tmp.write(w + "/made/keep", "must stay");
            tmp.write(w + "/contents/entry", "must stay");
        }
        tmp.write("home/Source/file", "copied in");
    }

    // Runs the action `rounds` times while another thread swaps Data/sw with a link to `target`.
    void race(const std::string &target, const std::function<void()> &round) {
        const std::string sw = data + "/sw", link = data + "/swlink";
        // Start from a real folder and the link, whichever way the last race left them.
        std::filesystem::remove_all(sw);
        std::filesystem::remove_all(link);
        ASSERT_TRUE(std::filesystem::create_directory(sw));
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        const auto before = snapshotTree(target);
        std::atomic<bool> stop{false};
        std::atomic<long> swaps{0};
        std::thread swapper([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (exchange(sw, link) == 0) swaps.fetch_add(1, std::memory_order_relaxed);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds && std::chrono::steady_clock::now() - start < kTimeLimit; ++i)
            round();
        stop = true;
        swapper.join();
        EXPECT_GT(swaps.load(), 0);
        EXPECT_EQ(snapshotTree(target), before) << "a write went outside the container";
        int folder = open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        for (const char *name : {"victim", "copied", "made", "contents"})
            EXPECT_FALSE(orl::isExcludedFromBackupAt(folder, name)) << name;
        close(folder);
    }

    void perform(const ORLContainerActionRef &action) {
        action->performWithContainer(*container, *fm, nullptr);
    }
};

TEST_F(ActionRaceTest, EveryWritingActionStaysInsideWhileAFolderIsSwapped) {
    const ORLContainerActionRef actions[] = {
        ORLContainerAction::actionMakeDirectory("sw/made/deeper"),
        ORLContainerAction::actionCopyFrom("${realhome}/Source/file", "sw/copied"),
        ORLContainerAction::actionSymlinkTo("/etc", "sw/victim"),
        ORLContainerAction::actionUnlink("sw/victim"),
        ORLContainerAction::actionBackupExclude("sw/victim"),
        ORLContainerAction::actionCopyContentsOf("${realhome}/Source", "sw/contents"),
        ORLContainerAction::actionUnlink("sw/made"),
        ORLContainerAction::actionUnlink("sw/contents"),
        ORLContainerAction::actionBackupExclude("sw/made"),
        ORLContainerAction::actionStopBackupExclude("sw/copied"),
    };
    for (const std::string target : {tmp.sub("outside"), home + "/Documents"}) {
        race(target, [&] {
            for (const auto &action : actions)
                perform(action);
            // The move needs a fresh source each round.
            tmp.write("home/Source/moveme", "moved in");
            perform(ORLContainerAction::actionMoveFrom("${realhome}/Source/moveme", "sw/moved"));
            perform(ORLContainerAction::actionMoveContentsOf("${realhome}/Source", "sw/contents"));
            tmp.write("home/Source/file", "copied in");
        });
    }
}

} // namespace
