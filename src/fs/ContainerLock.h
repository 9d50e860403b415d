// ContainerLock: one writer at a time for one container, across processes and threads.
//
// Every operation that writes a container (creation, each upgrade pass, migration, save, an
// action performed on its own, unshare-preference) holds the container's lock for its whole
// length: an exclusive flock(2) on the container directory itself (never inside Data, and no
// extra file). A second process waits, at most waitLimit(), and then sees the finished state;
// when the wait runs out the acquisition fails with POSIX ETIMEDOUT, "timed out after <n> ms
// waiting for another process to finish writing the container "<path>"". Readers (opening
// read-only) take no lock.
//
// Within one process the lock is a table keyed by the directory (device and inode): a thread
// that holds it may take it again (creation saves and upgrades inside its own hold);
// other threads of the process wait on the table as other processes wait on the flock, within
// the same limit. The registry keeps its own serialization on top.
//
// Thread-safety: acquire and release from any thread; a guard is released by the thread that
// acquired it.
#pragma once

#include <orl/HostError.h>

#include "fs/ContainerDirectory.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace orl {

class ContainerLock {
  public:
    // Takes the lock of the container directory `containerPath`. With `create`, a missing
    // directory is made first (mode 0700, with its missing parents). Null on failure, with the
    // error in `*error` when given: the directory's open (POSIX errno; ENOENT when missing and
    // not `create`), its creation's error, or ETIMEDOUT after waitLimit().
    static std::unique_ptr<ContainerLock> acquire(const std::string &containerPath, bool create,
                                                  ErrorRef *error = nullptr);
    // The same on `directory`, the container directory `containerPath` open already (see
    // ContainerDirectory): nothing is opened. The lock shares the descriptor until it is released,
    // and then unlocks it (it is not closed while anyone else keeps it).
    static std::unique_ptr<ContainerLock> acquire(const std::string &containerPath,
                                                  const ContainerDirectoryRef &directory,
                                                  ErrorRef *error = nullptr);
    // Takes the lock only when no other process or thread holds it now; null otherwise (no error).
    static std::unique_ptr<ContainerLock> tryAcquire(const std::string &containerPath);
    // Whether the calling thread holds the lock of `containerPath`.
    static bool heldByThisThread(const std::string &containerPath);

    // How long acquire waits for another holder; 30 seconds unless set (tests shorten it).
    static std::chrono::milliseconds waitLimit();
    static void setWaitLimit(std::chrono::milliseconds limit);

    // Releases this hold; the last hold of the thread releases the flock.
    ~ContainerLock();
    ContainerLock(const ContainerLock &) = delete;
    ContainerLock &operator=(const ContainerLock &) = delete;

  private:
    // The table's key: the directory's device and inode, so that two paths of one directory (a
    // home reached through a link, say) are one lock.
    struct Key {
        dev_t device;
        ino_t inode;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &key) const noexcept {
            return std::hash<uint64_t>()(uint64_t(key.inode) * 0x9e3779b97f4a7c15ull ^ uint64_t(key.device));
        }
    };
    friend struct LockTable;
    explicit ContainerLock(Key key) : _key(key) {}
    static std::unique_ptr<ContainerLock> take(const std::string &containerPath, bool create, bool wait,
                                               ContainerDirectoryRef directory, ErrorRef *error);
    Key _key;
};

} // namespace orl
