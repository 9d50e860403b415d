// Making a group container's folders while another thread swaps a folder on the way for a link
// out of the container (rename-exchange loop): nothing is ever made outside.
#include "group/GroupFolders.h"
#include "platform/ScopedDescriptor.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(GroupFoldersRace, RenameExchangeLoopNeverLeadsOutside) {
    orl::test::TempDir tmp;
    const std::string outside = tmp.mkdir("outside");
    const std::string root = tmp.mkdir("group");
    tmp.mkdir("group/Library");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/swap").c_str()), 0);
    const auto before = orl::test::snapshotTree(outside);

    orl::ScopedDescriptor rootFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The real folder, wherever the swapping puts it: the made folders are removed through it.
    orl::ScopedDescriptor realLibrary(open((root + "/Library").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd.valid() && realLibrary.valid());

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (syscall(SYS_renameat2, rootFd.get(), "Library", rootFd.get(), "swap", RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int made = 0;
    for (int i = 0; i < 4000; ++i) {
        if (orl::makeFoldersBeneath(rootFd.get(), root, "Library/Caches/Sub", nullptr)) ++made;
        unlinkat(realLibrary.get(), "Caches/Sub", AT_REMOVEDIR);
        unlinkat(realLibrary.get(), "Caches", AT_REMOVEDIR);
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0) << "the swapping thread never ran";
    EXPECT_EQ(orl::test::snapshotTree(outside), before) << "a folder was made through the link";
    RecordProperty("made", made);
}

} // namespace
