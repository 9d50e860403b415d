/*
 * Serializes the writers of a directory in two stages: a table shared by the threads of this
 * process, then an flock that other processes see. Each acquisition goes through take(), which
 * claims the table entry under the mutex, lets the mutex go while it polls the flock, and then
 * records the descriptor in the entry. The destructor works backwards: it gives up the flock,
 * erases the entry and wakes the threads waiting on the table. Claiming the entry first means that
 * threads of one process queue on the table and only the claiming thread tries the flock.
 */
#include "fs/ContainerLock.h"

#include <orl/HostFileManager.h>
#include <orl/Path.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace orl {
namespace {

// One directory's entry, present from the moment a thread claims it until its last guard goes or
// its try for the flock fails.
struct Hold {
    std::thread::id owner;
    int depth = 0;
    // Stays -1 while the owner is still trying for the flock.
    int fd = -1;
    // When the lock was taken on a shared descriptor: kept open until the release unlocks it.
    ContainerDirectoryRef shared;
};

} // namespace

// Declared outside the unnamed namespace so that it is the orl::LockTable that ContainerLock
// befriends, which lets it use the private Key and KeyHash.
struct LockTable {
    std::mutex lock;
    std::condition_variable released;
    std::unordered_map<ContainerLock::Key, Hold, ContainerLock::KeyHash> holds;
};

namespace {

LockTable &table() {
    static LockTable *t = new LockTable(); // kept for the life of the process
    return *t;
}

std::atomic<int64_t> gWaitLimitMillis{30000};

ErrorRef timeoutError(const std::string &path, std::chrono::milliseconds limit) {
    return HostError::make(
        kPOSIXErrorDomain, ETIMEDOUT,
        {{kLocalizedDescriptionKey,
          fmt::format(
              "timed out after {} ms waiting for another process to finish writing the container \"{}\"",
              limit.count(), path)},
         {kFilePathErrorKey, path}});
}

int openDirectory(const std::string &path, bool create, ErrorRef *error) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only a missing directory is created; any other errno is reported at once, even with
    // `create`.
    if (fd >= 0 || errno != ENOENT || !create) {
        if (fd < 0) storeError(error, HostError::posix(errno, "cannot open the container directory", path));
        return fd;
    }
    FileAttributes attributes;
    attributes.posixPermissions = 0700;
    if (!HostFileManager::defaultManager()->createDirectory(path, true, attributes, error)) return -1;
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) storeError(error, HostError::posix(errno, "cannot open the container directory", path));
    return fd;
}

// The end of a wait that begins with the first call to need it.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds limit) : _limit(limit) {}
    std::chrono::steady_clock::time_point get() {
        // The clock starts at the first contention and is not restarted, so both stages of an
        // acquisition share one limit: with 30 s, 12 s spent waiting on the table leave 18 s for
        // the flock.
        if (!_set) {
            _at = std::chrono::steady_clock::now() + _limit;
            _set = true;
        }
        return _at;
    }

  private:
    std::chrono::milliseconds _limit;
    std::chrono::steady_clock::time_point _at{};
    bool _set = false;
};

// flock, polling without blocking until `deadline` (a blocking flock cannot be bounded).
bool lockFile(int fd, bool wait, Deadline &deadline) {
    // The pause doubles from 0.5 ms through 1, 2, 4 and 8 to 16 ms and stays there. The deadline
    // is checked before a sleep, so a sleep that runs past it is still followed by one last try.
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || !wait || std::chrono::steady_clock::now() >= deadline.get()) return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
}

} // namespace

std::chrono::milliseconds ContainerLock::waitLimit() {
    return std::chrono::milliseconds(gWaitLimitMillis.load(std::memory_order_relaxed));
}

void ContainerLock::setWaitLimit(std::chrono::milliseconds limit) {
    gWaitLimitMillis.store(limit.count(), std::memory_order_relaxed);
}

std::unique_ptr<ContainerLock> ContainerLock::acquire(const std::string &containerPath, bool create,
                                                      ErrorRef *error) {
    return take(containerPath, create, true, nullptr, error);
}

std::unique_ptr<ContainerLock> ContainerLock::acquire(const std::string &containerPath,
                                                      const ContainerDirectoryRef &directory,
                                                      ErrorRef *error) {
    return take(containerPath, false, true, directory, error);
}

std::unique_ptr<ContainerLock> ContainerLock::tryAcquire(const std::string &containerPath) {
    return take(containerPath, false, false, nullptr, nullptr);
}

bool ContainerLock::heldByThisThread(const std::string &containerPath) {
    struct stat st {};
    // stat follows links, as the open in take() does, so a linked path gives the same key.
    if (stat(containerPath.c_str(), &st) != 0) return false;
    LockTable &t = table();
    std::lock_guard guard(t.lock);
    auto it = t.holds.find(Key{st.st_dev, st.st_ino});
    return it != t.holds.end() && it->second.owner == std::this_thread::get_id();
}

std::unique_ptr<ContainerLock> ContainerLock::take(const std::string &containerPath, bool create, bool wait,
                                                   ContainerDirectoryRef directory, ErrorRef *error) {
    // The path in messages, and the one opened when no directory is given (which is open already).
    const std::string path =
        directory || path::isNormalized(containerPath) ? containerPath : path::normalized(containerPath);
    // Read once, so that a change made during the wait affects neither this deadline nor the
    // number in its error message.
    const auto limit = waitLimit();
    Deadline deadline(limit);
    const auto me = std::this_thread::get_id();
    // The descriptor is this call's to close unless it is the shared one.
    int fd = -1;
    Key key{};
    if (directory) {
        fd = directory->descriptor();
        key = Key{directory->device(), directory->inode()};
    } else {
        fd = openDirectory(path, create, wait ? error : nullptr);
        if (fd < 0) return nullptr;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            storeError(error, HostError::posix(errno, "cannot examine the container directory", path));
            close(fd);
            return nullptr;
        }
        key = Key{st.st_dev, st.st_ino};
    }
    auto letGo = [&] {
        if (!directory) close(fd);
    };
    LockTable &t = table();
    {
        std::unique_lock guard(t.lock);
        for (;;) {
            // Looked up again after every wake-up: the mutex was free during the wait, so the
            // entry may be gone or belong to another thread.
            auto it = t.holds.find(key);
            if (it == t.holds.end()) break;
            if (it->second.owner == me) {
                ++it->second.depth;
                // Closing this second descriptor leaves the flock alone, since it belongs to the
                // open file of the first acquisition.
                letGo();
                return std::unique_ptr<ContainerLock>(new ContainerLock(key));
            }
            if (!wait || t.released.wait_until(guard, deadline.get()) == std::cv_status::timeout) {
                if (wait) storeError(error, timeoutError(path, limit));
                letGo();
                return nullptr;
            }
        }
        // Claimed before the flock is tried, because the mutex is not held while polling; other
        // threads now find an owner and wait.
        t.holds.emplace(key, Hold{me, 1, -1, nullptr});
    }
    // This thread owns the table entry; now the other processes.
    if (!lockFile(fd, wait, deadline)) {
        // Saved first, since the calls below may change errno.
        const int err = errno;
        // A tryAcquire that finds the flock taken matches neither branch and so reports no error.
        if (err == EWOULDBLOCK && wait)
            storeError(error, timeoutError(path, limit));
        else if (err != EWOULDBLOCK)
            storeError(error, HostError::posix(err, "cannot lock the container directory", path));
        letGo();
        std::lock_guard guard(t.lock);
        t.holds.erase(key);
        t.released.notify_all();
        return nullptr;
    }
    std::lock_guard guard(t.lock);
    // The entry is still the one claimed above, as other threads only wait on it.
    Hold &hold = t.holds[key];
    hold.fd = fd;
    hold.shared = std::move(directory);
    return std::unique_ptr<ContainerLock>(new ContainerLock(key));
}

ContainerLock::~ContainerLock() {
    LockTable &t = table();
    std::lock_guard guard(t.lock);
    auto it = t.holds.find(_key);
    // Guards of one thread are interchangeable: with two alive, whichever goes first only lowers
    // the depth to 1.
    if (it == t.holds.end() || --it->second.depth > 0) return;
    if (it->second.shared)
        flock(it->second.fd, LOCK_UN); // the descriptor stays open for whoever else keeps it
    else if (it->second.fd >= 0)
        close(it->second.fd); // releases the flock
    t.holds.erase(it);
    // All waiters share one condition variable whatever their directory, so waking a single one
    // could pick a thread that waits for another key.
    t.released.notify_all();
}

} // namespace orl
