/*
 * Checks a move made of a copy followed by the removal of the source, above all that a stop
 * between the two leaves the source whole. A hook that runs at that point returns an error, and
 * snapshots of the tree taken before and after are compared. The hook is shared by the whole
 * process, so a test that sets it also holds a guard that clears it. One test makes a real move
 * between two file systems and skips where there is no second one.
 */
#include "hostfs/DurableMove.h"

#include <orl/HostFileManager.h>

#include "support/TempDir.h"
#include "support/TestSwitches.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

using namespace orl;
using orl::test::TempDir;

namespace {

// Clears the hook however the test ends, also when an assertion returns early. A hook left in
// place would fail later moves and could use captured variables that no longer exist.
struct HookReset {
    ~HookReset() { orl::test::TestSwitches::setDurableMoveHook({}); }
};

// Builds a tree with a nested file and a relative link, whose text stays the same wherever the
// tree is moved. Returns the path of the folder to move.
std::string makeTree(TempDir &tmp) {
    tmp.write("src/Prefs/a.plist", "a");
    tmp.write("src/Prefs/sub/b.plist", "b");
    ::symlink("a.plist", tmp.sub("src/Prefs/link").c_str());
    return tmp.sub("src/Prefs");
}

} // namespace

TEST(DurableMoveTest, AFailureBetweenCopyAndRemovalLeavesTheSourceWhole) {
    TempDir tmp;
    HookReset reset;
    const std::string src = makeTree(tmp);
    const auto before = orl::test::snapshotTree(src);
    bool copiedWhenHookRan = false;
    orl::test::TestSwitches::setDurableMoveHook([&](ErrorRef *error) {
        // Looked up inside the hook, since only there can the state between copy and removal be
        // seen. The file is the deepest one of the tree.
        copiedWhenHookRan = ::access(tmp.sub("dst/Prefs/sub/b.plist").c_str(), F_OK) == 0;
        return storeError(error, HostError::posix(EIO, "injected"));
    });
    tmp.mkdir("dst");
    ErrorRef error;
    EXPECT_FALSE(durableCopyThenRemove(src, tmp.sub("dst/Prefs"), &error));
    EXPECT_TRUE(copiedWhenHookRan) << "the copy must be complete before the source is touched";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EIO);
    EXPECT_EQ(orl::test::snapshotTree(src), before);
}

TEST(DurableMoveTest, MovesAcrossFileSystemsWithLinksKept) {
    struct statfs shm, here;
    TempDir tmp;
    // Equal file system ids mean that a plain rename would do and nothing would be copied, so the
    // test would prove nothing. The ids are compared only after both statfs calls have filled them
    // in.
    if (::statfs("/dev/shm", &shm) != 0 || ::statfs(tmp.path().c_str(), &here) != 0 ||
        std::memcmp(&shm.f_fsid, &here.f_fsid, sizeof shm.f_fsid) == 0 || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    char other[] = "/dev/shm/orl-durable-XXXXXX";
    ASSERT_TRUE(::mkdtemp(other));
    const std::string src = makeTree(tmp);
    const auto before = orl::test::snapshotTree(src);
    const std::string dst = std::string(other) + "/Prefs";
    ErrorRef error;
    const bool moved = HostFileManager().moveItem(src, dst, &error);
    const auto after = orl::test::snapshotTree(dst);
    // This folder is not a TempDir and must be removed by hand, so that happens after the snapshot
    // and before an assertion can leave the test.
    HostFileManager().removeItem(std::string(other));
    ASSERT_TRUE(moved) << error->summary();
    EXPECT_EQ(after, before);
    EXPECT_NE(::access(src.c_str(), F_OK), 0);
}

TEST(DurableMoveTest, SyncTreeReportsAMissingItem) {
    TempDir tmp;
    ErrorRef error;
    EXPECT_FALSE(syncTree(tmp.sub("missing"), &error));
    EXPECT_EQ(error->code(), ENOENT);
    EXPECT_TRUE(syncTree(makeTree(tmp), &error));
}

TEST(DurableMoveTest, TheDescriptorFormAlsoKeepsTheSourceWhenStoppedBeforeRemoval) {
    TempDir tmp;
    HookReset reset;
    const std::string src = makeTree(tmp);
    const auto before = orl::test::snapshotTree(src);
    tmp.mkdir("dst");
    orl::test::TestSwitches::setDurableMoveHook(
        [](ErrorRef *error) { return storeError(error, HostError::posix(EIO, "injected")); });
    // An O_PATH descriptor serves as a base for relative names but cannot be synced. The
    // destination folder is opened for reading, which allows fsync on it.
    const int sdir = ::open(tmp.sub("src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int ddir = ::open(tmp.sub("dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ErrorRef error;
    EXPECT_FALSE(durableCopyThenRemoveAt(sdir, "Prefs", src, ddir, "Prefs", tmp.sub("dst/Prefs"), &error));
    ::close(sdir);
    ::close(ddir);
    EXPECT_EQ(error->code(), EIO);
    EXPECT_EQ(orl::test::snapshotTree(src), before);
    EXPECT_EQ(orl::test::snapshotTree(tmp.sub("dst/Prefs")), before) << "the synced copy is complete";
}
