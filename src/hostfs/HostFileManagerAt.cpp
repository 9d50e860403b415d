// The descriptor forms of HostFileManager: every call takes the folder descriptor it is given and
// a single name, so the kernel never walks a path the caller checked earlier.
#include <orl/HostFileHandle.h>
#include <orl/HostFileManager.h>

#include "hostfs/AtomicWrite.h"
#include "hostfs/DurableMove.h"
#include "hostfs/FileTree.h"
#include "hostfs/HostErrorMapping.h"
#include "hostfs/StatConversion.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace orl {

namespace {

using statconv::toTimespec;

// One component that the kernel will take as exactly that: no "/", no NUL, not "." or "..".
bool isSingleName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Stops at the first bad name and blames that item's path with EINVAL; `what` starts the message.
// Callers run it before the first system call, so a rejected name leaves the disk untouched. A
// name such as "a/b" would otherwise make the *at calls walk through "a".
bool checkNames(ErrorRef *error, std::initializer_list<const ItemAt *> items, const char *what) {
    for (const auto *item : items)
        if (!isSingleName(item->name))
            return setHostError(error, EINVAL, HostAccess::Write, item->path,
                                fmt::format("{} \"{}\": not a single file name", what, item->path));
    return true;
}

using Fd = ScopedDescriptor;

// A lookup through this entry reaches the inode the descriptor holds, even if the item's name has
// since come to mean something else. It needs /proc mounted, and `fd` must stay open for as long
// as the string is used.
std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Sets `set` and clears `clear` in the inode flags of the regular file or folder open as `item`
// (O_PATH): reopened through /proc for the ioctl, which O_PATH refuses. 0 or the errno.
int changeInodeFlags(int item, int set, int clear) {
    // O_NONBLOCK and O_NOCTTY keep the open from waiting or taking a controlling terminal. Unlike
    // O_PATH, this open needs read permission on the item.
    Fd fd(open(procPath(item).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    int flags = 0;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return errno;
    // The other flags read above are carried over, because FS_IOC_SETFLAGS replaces the whole set.
    // A bit in both `set` and `clear` ends up cleared.
    int wanted = (flags | set) & ~clear;
    // Nothing is written when the flags are already as wanted, so such a request succeeds even for
    // a caller without the privilege to change them.
    if (wanted != flags && ioctl(fd.get(), FS_IOC_SETFLAGS, &wanted) != 0) return errno;
    return 0;
}

} // namespace
} // namespace orl

using namespace orl;

// Tries three ways in turn: a rename that refuses an existing destination, a lookup followed by a
// plain rename where that flag is not supported, and a copy with removal across file systems. Each
// stage leaves its errno in `err`, which decides whether the next one runs.
bool HostFileManager::moveItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    if (!checkNames(error, {&src, &dst}, "could not move")) return false;
    if (renameat2(src.folder, src.name.c_str(), dst.folder, dst.name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Saved at once, since the calls below overwrite errno.
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without RENAME_NOREPLACE (or a folder moved into itself, which renameat
        // refuses again below).
        struct stat existing;
        // AT_SYMLINK_NOFOLLOW makes a dangling link at the destination count as existing.
        if (fstatat(dst.folder, dst.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            err = EEXIST;
        else if (renameat(src.folder, src.name.c_str(), dst.folder, dst.name.c_str()) == 0)
            return true;
        else
            err = errno;
    }
    // Tested apart from the block above because the plain renameat can end in EXDEV too; either
    // route then leads to the copy.
    if (err == EXDEV) {
        // Another file system: copy, make the copy durable, then remove the source (the copy
        // stays when that fails).
        return durableCopyThenRemoveAt(src.folder, src.name.c_str(), src.path, dst.folder, dst.name.c_str(),
                                       dst.path, error);
    }
    // ENOENT does not tell which side was missing, so the source is looked up again.
    struct stat st;
    const bool sourceMissing =
        err == ENOENT && fstatat(src.folder, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    // The destination is blamed when it exists already, or when something was missing but the
    // source is still there. Every other error goes to the source.
    const std::string &blamed = err == EEXIST || (err == ENOENT && !sourceMissing) ? dst.path : src.path;
    return setHostError(error, err, HostAccess::Write, blamed,
                        fmt::format("could not move \"{}\" to \"{}\"", src.path, dst.path));
}

// Swaps the two names in one step, so both must exist. There is no fallback: a file system without
// RENAME_EXCHANGE makes the call fail.
bool HostFileManager::exchangeItemsAt(const ItemAt &a, const ItemAt &b, ErrorRef *error) {
    if (!checkNames(error, {&a, &b}, "could not exchange")) return false;
    if (renameat2(a.folder, a.name.c_str(), b.folder, b.name.c_str(), RENAME_EXCHANGE) == 0) return true;
    int err = errno;
    struct stat st;
    // Only a missing `a` is blamed on `a`; every other failure is reported against `b`.
    const bool aMissing = err == ENOENT && fstatat(a.folder, a.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    return setHostError(error, err, HostAccess::Write, aMissing ? a.path : b.path,
                        fmt::format("could not exchange \"{}\" and \"{}\"", a.path, b.path));
}

bool HostFileManager::copyItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    if (!checkNames(error, {&src, &dst}, "could not copy")) return false;
    return filetree::copyItemAt(src.folder, src.name.c_str(), src.path, dst.folder, dst.name.c_str(),
                                dst.path, error);
}

// With flags 0, linkat does not follow a symbolic link at the source: the new name refers to the
// link itself. An existing destination gives EEXIST and is not replaced.
bool HostFileManager::linkItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    if (!checkNames(error, {&src, &dst}, "could not link")) return false;
    if (linkat(src.folder, src.name.c_str(), dst.folder, dst.name.c_str(), 0) == 0) return true;
    int err = errno;
    struct stat st;
    const bool sourceMissing =
        err == ENOENT && fstatat(src.folder, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    // The message names the destination first, since that is the link being made. The blamed path
    // is chosen as in moveItemAt.
    return setHostError(error, err, HostAccess::Write,
                        err == EEXIST || (err == ENOENT && !sourceMissing) ? dst.path : src.path,
                        fmt::format("could not link \"{}\" to \"{}\"", dst.path, src.path));
}

bool HostFileManager::removeItemAt(const ItemAt &item, ErrorRef *error) {
    if (!checkNames(error, {&item}, "could not remove")) return false;
    return filetree::removeItemAt(item.folder, item.name.c_str(), item.path, error);
}

// On success `*opened` receives a descriptor for the new folder, which the caller then owns;
// `opened` may be null. A failure after mkdirat returns false with the new folder still in place.
bool HostFileManager::createDirectoryAt(const ItemAt &item, mode_t mode, int *opened, ErrorRef *error) {
    // Set before the name check, so that each failure return leaves -1 here.
    if (opened) *opened = -1;
    if (!checkNames(error, {&item}, "could not create directory")) return false;
    auto failed = [&](int err) {
        return setHostError(error, err, HostAccess::Write, item.path,
                            fmt::format("could not create directory \"{}\"", item.path));
    };
    // Starts with access for the owner alone, so nobody else can enter before the final mode is
    // set below.
    if (mkdirat(item.folder, item.name.c_str(), S_IRWXU) != 0) return failed(errno);
    // Opened from the same parent at once: if the name was swapped for a link meanwhile, this
    // fails instead of following it.
    Fd fd(openat(item.folder, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return failed(errno);
    // fchmod ignores the umask: mode 0777 under umask 022 ends as 0777, where mkdirat alone would
    // give 0755. The mask 07777 drops any file type bits in `mode`.
    if (fchmod(fd.get(), mode & 07777) != 0) return failed(errno);
    if (opened) *opened = fd.release();
    return true;
}

// The destination is stored as text: it may be relative, contain slashes or name nothing that
// exists. Only the link's own name has to be a single component.
bool HostFileManager::createSymbolicLinkAt(const ItemAt &item, const std::string &destination,
                                           ErrorRef *error) {
    if (!checkNames(error, {&item}, "could not create symbolic link")) return false;
    const std::string what = fmt::format("could not create symbolic link \"{}\"", item.path);
    // c_str() would end at the NUL, so "a\0b" would quietly become a link to "a".
    if (destination.find('\0') != std::string::npos)
        return setHostError(error, EILSEQ, HostAccess::Write, item.path, what + ": invalid file name");
    if (symlinkat(destination.c_str(), item.folder, item.name.c_str()) == 0) return true;
    return setHostError(error, errno, HostAccess::Write, item.path, what);
}

std::optional<std::string> HostFileManager::destinationOfSymbolicLinkAt(const ItemAt &item, ErrorRef *error) {
    if (!checkNames(error, {&item}, "could not read symbolic link")) return std::nullopt;
    std::vector<char> buffer(256);
    for (;;) {
        // readlinkat adds no terminator and cuts a long target without an error, so the returned
        // length is the only guide.
        ssize_t n = readlinkat(item.folder, item.name.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            const std::string what = fmt::format("could not read symbolic link \"{}\"", item.path);
            setHostError(error, errno, HostAccess::Read, item.path,
                         errno == EINVAL ? what + ": not a symbolic link" : what);
            return std::nullopt;
        }
        // Only a result shorter than the buffer is sure to be whole. A target of exactly 256 bytes
        // fills the first buffer and is read again with 512.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// Describes the item itself, so a symbolic link yields the link's attributes and not its target's.
std::optional<FileAttributes> HostFileManager::attributesOfItemAt(const ItemAt &item, ErrorRef *error) {
    if (!checkNames(error, {&item}, "could not read attributes of")) return std::nullopt;
    struct statx stx;
    if (statx(item.folder, item.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS,
              &stx) != 0) {
        setHostError(error, errno, HostAccess::Inspect, item.path,
                     fmt::format("could not read attributes of \"{}\"", item.path));
        return std::nullopt;
    }
    FileAttributes a = statconv::basicAttributesOf(stx);
    const uint64_t wanted = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    // A bit in stx_attributes means something only if the mask has it too; without the mask bit,
    // zero means "not reported" and not "not set".
    a.immutable = (stx.stx_attributes & stx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0;
    a.appendOnly = (stx.stx_attributes & stx.stx_attributes_mask & STATX_ATTR_APPEND) != 0;
    if ((stx.stx_attributes_mask & wanted) != wanted && (S_ISREG(stx.stx_mode) || S_ISDIR(stx.stx_mode))) {
        // statx does not report the flags here: ask the inode (a regular file or folder only, opened
        // from the same folder without following).
        Fd fd(openat(item.folder, item.name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        int flags = 0;
        // A failed open or ioctl is not an error here. For a file the caller may not read, the
        // call still succeeds and keeps the values taken from statx.
        if (fd.valid() && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            a.immutable = (flags & FS_IMMUTABLE_FL) != 0;
            a.appendOnly = (flags & FS_APPEND_FL) != 0;
        }
    }
    // Otherwise the file system reports no inode flags (or the item cannot carry them): none set.
    return a;
}

// Applies only the attributes that are present, in a fixed order: clear flags, owner, mode, date,
// set flags. An immutable or append-only inode refuses the changes in between, hence the flags at
// both ends. Steps already done are not undone when a later one fails; the end of the message
// names the step that failed.
bool HostFileManager::setAttributesAt(const ItemAt &item, const FileAttributes &attributes, ErrorRef *error) {
    if (!checkNames(error, {&item}, "could not set attributes of")) return false;
    const auto failed = [&](int err, const char *step) {
        return setHostError(error, err, HostAccess::Write, item.path,
                            fmt::format("could not set attributes of \"{}\"{}", item.path, step));
    };
    // O_PATH pins the item without opening its contents, so it needs no read permission and has no
    // effect on a device. With O_NOFOLLOW, a link is held as the link itself.
    Fd fd(openat(item.folder, item.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return failed(errno, "");
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return failed(errno, "");
    const bool isLink = S_ISLNK(st.st_mode);
    const bool flagsPossible = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    int set = 0, clear = 0;
    // An absent value touches neither mask, true goes to `set` and false to `clear`, so the two
    // never share a bit.
    if (attributes.immutable) (*attributes.immutable ? set : clear) |= FS_IMMUTABLE_FL;
    if (attributes.appendOnly) (*attributes.appendOnly ? set : clear) |= FS_APPEND_FL;
    if (!flagsPossible) {
        // Only regular files and folders are reopened for the flag ioctl (opening a device or a
        // FIFO could have effects of its own); links carry no flags on Linux.
        if (set) return failed(EOPNOTSUPP, ": inode flags on this kind of item");
        // A request to clear is dropped, not refused, so attributes with both flags given as false
        // can still be applied to a link or a device.
        clear = 0;
    }
    if (clear)
        if (int err = changeInodeFlags(fd.get(), 0, clear)) return failed(err, ": clear inode flags");
    // Ownership comes before the mode because chown can clear the set-user-ID and set-group-ID
    // bits: 04755 applied first could end as 0755.
    if (attributes.ownerAccountID || attributes.groupOwnerAccountID) {
        // An ID of -1 tells the kernel to leave that one alone, so owner and group can be changed
        // separately.
        uid_t uid = attributes.ownerAccountID.value_or(static_cast<uid_t>(-1));
        gid_t gid = attributes.groupOwnerAccountID.value_or(static_cast<gid_t>(-1));
        if (fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0) return failed(errno, ": chown");
    }
    // Permissions given for a symbolic link are skipped without an error, and the other attributes
    // still apply.
    if (attributes.posixPermissions && !isLink) {
        // chmod through the descriptor's /proc entry changes the inode the descriptor names.
        if (chmod(procPath(fd.get()).c_str(), *attributes.posixPermissions & 07777) != 0)
            return failed(errno, ": chmod");
    }
    if (attributes.modificationDate) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        // Keeps the access time as it is; only the second entry, the modification time, changes.
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = toTimespec(*attributes.modificationDate);
        // A link's own date needs AT_SYMLINK_NOFOLLOW, so that call goes by folder and name again.
        // For other items, following the /proc entry is what reaches the inode.
        int rc = isLink ? utimensat(item.folder, item.name.c_str(), times, AT_SYMLINK_NOFOLLOW)
                        : utimensat(AT_FDCWD, procPath(fd.get()).c_str(), times, 0);
        if (rc != 0) return failed(errno, ": set modification date");
    }
    // Has to stay last: once the inode is immutable, the steps above would fail.
    if (set)
        if (int err = changeInodeFlags(fd.get(), set, 0)) return failed(err, ": set inode flags");
    return true;
}

int HostFileManager::createTemporaryFileAt(int folder, const std::string &prefix, std::string *name) {
    // The `orl::` is needed: without it the name would find this member, which would call itself
    // without end.
    return orl::createTemporaryFileAt(folder, prefix, name);
}

std::shared_ptr<HostFileHandle> HostFileManager::fileHandleForTemporaryFile(int fd) {
    return HostFileHandle::fileHandleWithDescriptor(fd, true);
}

// Unlike moveItemAt, this replaces an existing destination, atomically. The names go to the kernel
// without checkNames. Returns 0, or -1 with errno set, and EXDEV gets no copy fallback.
int HostFileManager::replaceItemAt(int fromFolder, const std::string &from, int toFolder,
                                   const std::string &to) {
    return renameat(fromFolder, from.c_str(), toFolder, to.c_str());
}

// Flushes the folder's entries, so that a rename or creation in it survives a crash. Returns 0, or
// -1 with errno set.
int HostFileManager::synchronizeFolder(int folder) {
    return fsync(folder);
}
