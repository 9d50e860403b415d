/*
 * Moves an item by copying it, flushing the copy and only then removing the source. Both move
 * functions take the same steps, one by path and one relative to folder descriptors, and leave
 * copying and removal to filetree. The flush goes depth first through syncOpen, and the folder
 * that holds the copy is synced last, because that records the copy's name. The order must stay:
 * removing the source earlier could lose the item in a crash.
 */
#include "hostfs/DurableMove.h"

#include "hostfs/FileTree.h"
#include "platform/ScopedDescriptor.h"

#include <orl/Path.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

namespace {

// Guards gHook and is held while the hook runs, so a hook must not call setHook or start another
// durable move: the mutex is not recursive.
std::mutex gHookLock;
std::function<bool(ErrorRef *)> gHook;

// Reports the failure as "fsync" whichever call failed, so a stat or open that fails on the way
// looks the same to the caller.
bool syncFailed(ErrorRef *error, int err, const std::string &path) {
    return storeError(error, HostError::posix(err, "fsync", path));
}

// Syncs the item that `fd` is open on and, for a directory, what is in it.
bool syncOpen(int fd, const std::string &path, ErrorRef *error) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return syncFailed(error, errno, path);
    if (S_ISDIR(st.st_mode)) {
        // closedir closes the descriptor it was given, and fd is still needed for the entries and
        // for the final fsync, so the listing works on a duplicate.
        const int listFd = ::dup(fd);
        if (listFd < 0) return syncFailed(error, errno, path);
        DIR *dir = ::fdopendir(listFd);
        if (!dir) {
            const int err = errno;
            ::close(listFd);
            return syncFailed(error, err, path);
        }
        bool ok = true;
        while (struct dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string childPath = path::appendingComponent(path, name);
            struct stat cst;
            if (::fstatat(fd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
                ok = syncFailed(error, errno, childPath);
                break;
            }
            // Links have no data of their own to flush; syncing the folder records them. FIFOs,
            // sockets and devices are recorded the same way and must not be opened.
            if (!S_ISDIR(cst.st_mode) && !S_ISREG(cst.st_mode)) continue;
            // The entry may have been replaced since fstatat: O_NOFOLLOW refuses a link, and
            // O_NONBLOCK keeps a FIFO from blocking the open.
            ScopedDescriptor child(
                ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (child.get() < 0 || !syncOpen(child.get(), childPath, error)) {
                // A failed recursive call has stored its own error with a more exact path; only a
                // failed open is still unreported.
                if (child.get() < 0) syncFailed(error, errno, childPath);
                ok = false;
                break;
            }
        }
        ::closedir(dir);
        if (!ok) return false;
    }
    // Comes after the children, so a folder is flushed once everything below it has been.
    if (::fsync(fd) != 0) return syncFailed(error, errno, path);
    return true;
}

} // namespace

bool syncTree(const std::string &path, ErrorRef *error) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return syncFailed(error, errno, path);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
    ScopedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return syncFailed(error, errno, path);
    return syncOpen(fd.get(), path, error);
}

bool durableCopyThenRemove(const std::string &src, const std::string &dst, ErrorRef *error) {
    if (!filetree::copyItem(src, dst, error)) return false;

    const std::string parent = path::deletingLastComponent(dst);
    bool synced = syncTree(dst, error);
    if (synced) {
        ScopedDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parentFd.get() < 0 || ::fsync(parentFd.get()) != 0) synced = syncFailed(error, errno, parent);
    }
    if (!synced) {
        // The copy may not survive a crash, so the source must stay; take the copy away again.
        filetree::removeItem(dst, nullptr);
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(gHookLock);
        // A stop here leaves both the source and the synced copy in place; there is no clean-up.
        if (gHook && !gHook(error)) return false;
    }
    return filetree::removeItem(src, error);
}

bool durableCopyThenRemoveAt(int sdir, const char *sname, const std::string &spath, int ddir,
                             const char *dname, const std::string &dpath, ErrorRef *error) {
    if (!filetree::copyItemAt(sdir, sname, spath, ddir, dname, dpath, error)) return false;

    bool synced = true;
    struct stat st;
    if (::fstatat(ddir, dname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        synced = syncFailed(error, errno, dpath);
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        ScopedDescriptor fd(::openat(ddir, dname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        synced = fd.get() >= 0 ? syncOpen(fd.get(), dpath, error) : syncFailed(error, errno, dpath);
    }
    // Needs a real folder descriptor: AT_FDCWD, which the path-based filetree calls use, would
    // fail here with EBADF. For a copied link or special file this is the only sync.
    if (synced && ::fsync(ddir) != 0) synced = syncFailed(error, errno, path::deletingLastComponent(dpath));
    if (!synced) {
        filetree::removeItemAt(ddir, dname, dpath, nullptr);
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(gHookLock);
        if (gHook && !gHook(error)) return false;
    }
    return filetree::removeItemAt(sdir, sname, spath, error);
}

void DurableMoveSeam::setHook(std::function<bool(ErrorRef *)> hook) {
    std::lock_guard<std::mutex> lock(gHookLock);
    gHook = std::move(hook);
}

} // namespace orl
