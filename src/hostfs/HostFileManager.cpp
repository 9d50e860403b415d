/*
 * Carries out file operations on paths and file URLs with Linux system calls and turns their
 * failures into host errors. A URL form checks that it was given file URLs and passes their paths
 * to the matching path form, which refuses names with a NUL byte before it touches the disk.
 * Copying and removal go on to the file-tree walkers, while attribute changes and directory
 * creation share helpers here, because new directories also get attributes. Moving, linking,
 * removing and the attribute calls leave a final symbolic link unfollowed; fileExists,
 * contentsOfFile and the listings by path follow it.
 */
#include <orl/HostFileManager.h>
#include <orl/Path.h>

#include "hostfs/DescriptorIO.h"

#include "hostfs/DurableMove.h"
#include "hostfs/FileTree.h"
#include "hostfs/HostErrorMapping.h"
#include "hostfs/StandardDirectories.h"
#include "hostfs/StatConversion.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace orl {

namespace {

using statconv::fileTypeOf;
using statconv::toSeconds;
using statconv::toTimespec;

// A path that can be handed to the kernel: no NUL byte inside it.
bool representable(const std::string &path) {
    return path.find('\0') == std::string::npos;
}

// Checks that every path can be given to the kernel; stores the error for the first that cannot.
bool checkPaths(ErrorRef *error, HostAccess access, const std::string &what,
                std::initializer_list<const std::string *> paths) {
    // c_str() ends at the first NUL, so "/a\0b" would silently act on "/a". EILSEQ maps to 514 for
    // Write access and to 256 for Read and Inspect.
    for (const auto *p : paths)
        if (!representable(*p)) return setHostError(error, EILSEQ, access, *p, what + ": invalid file name");
    return true;
}

bool requireFileURL(const URL &url, ErrorRef *error, HostAccess access) {
    if (url.isFileURL()) return true;
    return setHostError(error, EINVAL, access, url.absoluteString(), "not a file URL");
}

// The URL form of an operation: every URL must be a file URL (else EINVAL for the first that is
// not, and `failure`), then `pathForm` runs with the URLs' paths.
template <typename Result, typename PathForm, typename... URLs>
Result onPaths(ErrorRef *error, HostAccess access, Result failure, PathForm &&pathForm, const URLs &...urls) {
    // The fold over && runs left to right and stops at the first URL that is refused, so `error`
    // describes that one and `pathForm` does not run at all.
    if (!(requireFileURL(urls, error, access) && ...)) return failure;
    return pathForm(urls.path()...);
}

// Reads the inode flags of a regular file or directory (never through a final link).
int readInodeFlags(const std::string &path, int *flags) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ioctl(fd, FS_IOC_GETFLAGS, flags) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// Sets `set` and clears `clear` in the inode flags (read, modify, write). Returns 0 or the errno.
int changeInodeFlags(const std::string &path, int set, int clear) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int err = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = errno;
    } else {
        // The flags are read first so that unrelated bits survive: with append-only already on and
        // `set` holding immutable, `wanted` carries both. When nothing would change the write is
        // skipped, so asking for the present state needs no right to change flags.
        int wanted = (flags | set) & ~clear;
        if (wanted != flags && ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) err = errno;
    }
    close(fd);
    return err;
}

// chmod that never follows a final link: fchmodat2 with AT_SYMLINK_NOFOLLOW where the kernel has it.
int changeMode(const std::string &path, mode_t mode) {
    if (syscall(SYS_fchmodat2, AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOSYS) return errno;
    return fchmodat(AT_FDCWD, path.c_str(), mode, 0) == 0 ? 0 : errno;
}

// Applies the present fields of `attributes` to `path`, never through a final link. Flags are
// cleared first (an immutable item refuses every other change) and set last.
bool applyAttributes(const FileAttributes &attributes, const std::string &path, ErrorRef *error) {
    const std::string what = fmt::format("could not set attributes of \"{}\"", path);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return setHostError(error, errno, HostAccess::Write, path, what);
    const bool isLink = S_ISLNK(st.st_mode);
    int set = 0, clear = 0;
    // An absent field touches neither mask and so leaves that flag of the item alone. Immutable
    // true with appendOnly false gives `set` = FS_IMMUTABLE_FL and `clear` = FS_APPEND_FL; no bit
    // can land in both.
    if (attributes.immutable) (*attributes.immutable ? set : clear) |= FS_IMMUTABLE_FL;
    if (attributes.appendOnly) (*attributes.appendOnly ? set : clear) |= FS_APPEND_FL;
    if (isLink) {
        // Links carry no inode flags on Linux: clearing is trivially done, setting is not possible.
        if (set)
            return setHostError(error, EOPNOTSUPP, HostAccess::Write, path, what + ": inode flags on a link");
        clear = 0;
    }
    // The function returns at the first failure and earlier steps are not undone: an item whose
    // immutable flag was cleared here stays without it when the chown below fails.
    if (clear) {
        int err = changeInodeFlags(path, 0, clear);
        if (err) return setHostError(error, err, HostAccess::Write, path, what + ": clear inode flags");
    }
    // Owner before mode: Linux may drop the set-user-ID and set-group-ID bits on a change of
    // owner, so a chmod done earlier could lose them. An ID of -1 tells fchownat to leave that one
    // as it is.
    if (attributes.ownerAccountID || attributes.groupOwnerAccountID) {
        uid_t uid = attributes.ownerAccountID.value_or(static_cast<uid_t>(-1));
        gid_t gid = attributes.groupOwnerAccountID.value_or(static_cast<gid_t>(-1));
        if (fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
            return setHostError(error, errno, HostAccess::Write, path, what + ": chown");
    }
    // Permissions asked for a symbolic link are passed over without an error, since Linux does not
    // use a link's own mode.
    if (attributes.posixPermissions && !isLink) {
        // The mask drops file-type bits, so 0100644 is applied as 0644. EOPNOTSUPP is tolerated:
        // the mode then stays as it was and the remaining attributes are still applied.
        int err = changeMode(path, *attributes.posixPermissions & 07777);
        if (err && err != EOPNOTSUPP)
            return setHostError(error, err, HostAccess::Write, path, what + ": chmod");
    }
    if (attributes.modificationDate) {
        struct timespec times[2];
        // The first entry is the access time, which UTIME_OMIT leaves untouched.
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = toTimespec(*attributes.modificationDate);
        if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return setHostError(error, errno, HostAccess::Write, path, what + ": set modification date");
    }
    if (set) {
        int err = changeInodeFlags(path, set, 0);
        if (err) return setHostError(error, err, HostAccess::Write, path, what + ": set inode flags");
    }
    return true;
}

// mkdir, and with `intermediates` the missing parents; `created` collects the directories made,
// deepest last.
bool makeDirectories(const std::string &path, bool intermediates, mode_t mode,
                     std::vector<std::string> *created, ErrorRef *error) {
    const std::string what = fmt::format("could not create directory \"{}\"", path);
    // Tries the full path first and climbs only on ENOENT. With /a present and /a/b/c wanted, the
    // first mkdir fails, the recursive call makes /a/b, and the second mkdir makes /a/b/c;
    // `created` is then {/a/b, /a/b/c}.
    if (mkdir(path.c_str(), mode) == 0) {
        created->push_back(path);
        return true;
    }
    int err = errno;
    if (err == ENOENT && intermediates) {
        std::string parent = path::deletingLastComponent(path);
        // Ends the climb: a path without a parent, or one that is its own parent, would recurse
        // for ever, and "/" need not be made.
        if (!parent.empty() && parent != path && parent != "/") {
            if (!makeDirectories(parent, true, mode, created, error)) return false;
            if (mkdir(path.c_str(), mode) == 0) {
                created->push_back(path);
                return true;
            }
            // Replaces the first ENOENT. It can be EEXIST when another process made the directory
            // between the two attempts, which the check below accepts.
            err = errno;
        }
    }
    // stat follows links, so a link to a directory also counts as the directory. An existing
    // directory is not entered in `created`, which keeps createDirectoryAt from changing its
    // attributes. Without `intermediates` it is reported as EEXIST.
    if (err == EEXIST && intermediates) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
    return setHostError(error, err, HostAccess::Write, path, what);
}

bool createDirectoryAt(const std::string &path, bool intermediates,
                       const std::optional<FileAttributes> &attributes, ErrorRef *error) {
    // With permissions given, every new directory starts owner-only and gets its exact mode once
    // the whole chain exists (so a read-only mode cannot stop the creation of its children, and
    // the umask does not apply). Without, mkdir's 0777 less the umask.
    const mode_t mode = attributes && attributes->posixPermissions ? S_IRWXU : 0777;
    std::vector<std::string> created;
    if (!makeDirectories(path, intermediates, mode, &created, error)) return false;
    if (attributes) {
        // Deepest first, because a parent's final mode may lock its children away: with 0600 on
        // /a/b, an ordinary user could no longer reach /a/b/c to set its attributes.
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            if (!applyAttributes(*attributes, *it, error)) return false;
    }
    return true;
}

} // namespace
} // namespace orl

using namespace orl;

HostFileManager::HostFileManager() = default;
HostFileManager::~HostFileManager() = default;

std::shared_ptr<HostFileManager> HostFileManager::defaultManager() {
    // Never destroyed, so that code running at exit (a static's destructor, an atexit handler, a
    // thread still at work) may still use it.
    static const auto *manager = new std::shared_ptr<HostFileManager>(std::make_shared<HostFileManager>());
    return *manager;
}

// The URL forms call this class's own path forms (not the virtual ones), so that a subclass that
// overrides both forms sees exactly one call per operation.

bool HostFileManager::moveItem(const std::string &srcPath, const std::string &dstPath, ErrorRef *error) {
    // A trailing slash makes the kernel resolve a final link: "/a/link/" would name the directory
    // behind the link, while "/a/link" is the link itself.
    const std::string src(path::withoutTrailingSlashes(srcPath)), dst(path::withoutTrailingSlashes(dstPath));
    const std::string what = fmt::format("could not move \"{}\" to \"{}\"", src, dst);
    if (!checkPaths(error, HostAccess::Write, what, {&src, &dst})) return false;
    // The kernel checks for an existing destination and renames in one step, so an item that
    // appears at `dst` in the meantime is not replaced.
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without RENAME_NOREPLACE (or a directory moved into itself, which rename
        // refuses again below).
        struct stat st;
        // Plain rename would replace an existing file without notice, hence the check. lstat also
        // finds a dangling link, which stat would report as missing.
        if (lstat(dst.c_str(), &st) == 0) return setHostError(error, EEXIST, HostAccess::Write, dst, what);
        if (rename(src.c_str(), dst.c_str()) == 0) return true;
        // This errno takes the place of the first, so EXDEV from the plain rename also leads to
        // the copy below.
        err = errno;
    }
    if (err == EXDEV) {
        // Another file system: copy, make the copy durable, then remove the source. When the
        // source cannot be removed the complete copy stays at the destination and the removal's
        // error is reported.
        return durableCopyThenRemove(src, dst, error);
    }
    struct stat st;
    // ENOENT may concern the source or the destination's parent folder, and lstat tells which.
    // Moving /a/x to /b/y with /a/x present and /b missing names /b/y in the error; with /a/x
    // missing it names /a/x.
    const bool sourceMissing = err == ENOENT && lstat(src.c_str(), &st) != 0;
    return setHostError(error, err, HostAccess::Write,
                        err == EEXIST || (err == ENOENT && !sourceMissing) ? dst : src, what);
}

bool HostFileManager::moveItem(const URL &src, const URL &dst, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Write, false,
        [&](const std::string &s, const std::string &d) { return HostFileManager::moveItem(s, d, error); },
        src, dst);
}

bool HostFileManager::copyItem(const std::string &srcPath, const std::string &dstPath, ErrorRef *error) {
    const std::string src(path::withoutTrailingSlashes(srcPath)), dst(path::withoutTrailingSlashes(dstPath));
    if (!checkPaths(error, HostAccess::Write, fmt::format("could not copy \"{}\" to \"{}\"", src, dst),
                    {&src, &dst}))
        return false;
    return filetree::copyItem(src, dst, error);
}

bool HostFileManager::copyItem(const URL &src, const URL &dst, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Write, false,
        [&](const std::string &s, const std::string &d) { return HostFileManager::copyItem(s, d, error); },
        src, dst);
}

bool HostFileManager::linkItem(const std::string &srcPath, const std::string &dstPath, ErrorRef *error) {
    const std::string src(path::withoutTrailingSlashes(srcPath)), dst(path::withoutTrailingSlashes(dstPath));
    const std::string what = fmt::format("could not link \"{}\" to \"{}\"", dst, src);
    if (!checkPaths(error, HostAccess::Write, what, {&src, &dst})) return false;
    // Flags of 0 mean that a symbolic link given as `src` gets a second name itself, rather than
    // the file it points to. An existing `dst` is not replaced but gives EEXIST.
    if (linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 0) == 0) return true;
    int err = errno;
    struct stat st;
    // As in moveItem, ENOENT is pinned on the side that is missing, and EEXIST names `dst`.
    const bool sourceMissing = err == ENOENT && lstat(src.c_str(), &st) != 0;
    return setHostError(error, err, HostAccess::Write,
                        err == EEXIST || (err == ENOENT && !sourceMissing) ? dst : src, what);
}

bool HostFileManager::linkItem(const URL &src, const URL &dst, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Write, false,
        [&](const std::string &s, const std::string &d) { return HostFileManager::linkItem(s, d, error); },
        src, dst);
}

bool HostFileManager::removeItem(const std::string &itemPath, ErrorRef *error) {
    // Stripped so that "link/" removes the link instead of addressing the directory it leads to.
    const std::string p(path::withoutTrailingSlashes(itemPath));
    if (!checkPaths(error, HostAccess::Write, fmt::format("could not remove \"{}\"", p), {&p})) return false;
    return filetree::removeItem(p, error);
}

bool HostFileManager::removeItem(const URL &url, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Write, false,
        [&](const std::string &p) { return HostFileManager::removeItem(p, error); }, url);
}

// The URL forms below run the (virtual) path form, so that a subclass overrides the path form only.

bool HostFileManager::createDirectory(const URL &url, bool withIntermediateDirectories,
                                      const std::optional<FileAttributes> &attributes, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Write, false,
        [&](const std::string &p) {
            return createDirectory(p, withIntermediateDirectories, attributes, error);
        },
        url);
}

bool HostFileManager::createSymbolicLink(const URL &url, const std::string &destination, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Write, false,
        [&](const std::string &p) { return createSymbolicLink(p, destination, error); }, url);
}

std::optional<std::string> HostFileManager::destinationOfSymbolicLink(const URL &url, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Read, std::optional<std::string>(),
        [&](const std::string &p) { return destinationOfSymbolicLink(p, error); }, url);
}

std::optional<FileAttributes> HostFileManager::attributesOfItem(const URL &url, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Inspect, std::optional<FileAttributes>(),
        [&](const std::string &p) { return attributesOfItem(p, error); }, url);
}

bool HostFileManager::setAttributes(const URL &url, const FileAttributes &attributes, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Write, false,
        [&](const std::string &p) { return setAttributes(p, attributes, error); }, url);
}

std::optional<std::vector<std::string>> HostFileManager::contentsOfDirectory(const URL &url,
                                                                             ErrorRef *error) {
    return onPaths(
        error, HostAccess::Read, std::optional<std::vector<std::string>>(),
        [&](const std::string &p) { return contentsOfDirectory(p, error); }, url);
}

bool HostFileManager::fileExists(const URL &url, bool *isDirectory) {
    // With no error parameter to fill, a URL that is not a file URL simply counts as absent.
    return url.isFileURL() && fileExists(url.path(), isDirectory);
}

std::optional<std::vector<uint8_t>> HostFileManager::contentsOfFile(const URL &url, ErrorRef *error) {
    return onPaths(
        error, HostAccess::Read, std::optional<std::vector<uint8_t>>(),
        [&](const std::string &p) { return contentsOfFile(p, error); }, url);
}

bool HostFileManager::createDirectory(const std::string &dirPath, bool withIntermediateDirectories,
                                      const std::optional<FileAttributes> &attributes, ErrorRef *error) {
    const std::string p = path::normalized(dirPath);
    if (!checkPaths(error, HostAccess::Write, fmt::format("could not create directory \"{}\"", p), {&p}))
        return false;
    return orl::createDirectoryAt(p, withIntermediateDirectories, attributes, error);
}

bool HostFileManager::createSymbolicLink(const std::string &linkPath, const std::string &destination,
                                         ErrorRef *error) {
    const std::string p(path::withoutTrailingSlashes(linkPath));
    const std::string what = fmt::format("could not create symbolic link \"{}\"", p);
    if (!checkPaths(error, HostAccess::Write, what, {&p, &destination})) return false;
    // The destination is stored as text and need not exist; a relative one is resolved from the
    // link's own folder when the link is used. An item already at `p` gives EEXIST and is not
    // replaced.
    if (symlink(destination.c_str(), p.c_str()) == 0) return true;
    return setHostError(error, errno, HostAccess::Write, p, what);
}

std::optional<std::string> HostFileManager::destinationOfSymbolicLink(const std::string &linkPath,
                                                                      ErrorRef *error) {
    const std::string p(path::withoutTrailingSlashes(linkPath));
    const std::string what = fmt::format("could not read symbolic link \"{}\"", p);
    if (!checkPaths(error, HostAccess::Read, what, {&p})) return std::nullopt;
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink(p.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            setHostError(error, errno, HostAccess::Read, p,
                         errno == EINVAL ? what + ": not a symbolic link" : what);
            return std::nullopt;
        }
        // readlink neither ends its result with a NUL nor tells when it cut it short. A full
        // buffer may therefore hold only part of the target: one of exactly 256 bytes fills the
        // first buffer, is read again into 512 and only then returned.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<FileAttributes> HostFileManager::attributesOfItem(const std::string &itemPath,
                                                                ErrorRef *error) {
    const std::string p(path::withoutTrailingSlashes(itemPath));
    const std::string what = fmt::format("could not read attributes of \"{}\"", p);
    if (!checkPaths(error, HostAccess::Inspect, what, {&p})) return std::nullopt;
    FileAttributes a;
    struct statx stx;
    bool haveFlags = false;
    if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &stx) ==
        0) {
        a = statconv::basicAttributesOf(stx);
        const uint64_t wanted = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
        // The mask tells which attribute bits the file system reports at all; a zero bit outside
        // it means unknown, not off. Unless both flags are reported, `haveFlags` stays false and
        // the ioctl further down is tried.
        if ((stx.stx_attributes_mask & wanted) == wanted) {
            a.immutable = (stx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
            a.appendOnly = (stx.stx_attributes & STATX_ATTR_APPEND) != 0;
            haveFlags = true;
        }
    } else if (errno == ENOSYS || errno == EPERM) {
        // No statx (an old kernel, or a filter that refuses it): lstat.
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) {
            setHostError(error, errno, HostAccess::Inspect, p, what);
            return std::nullopt;
        }
        a.type = fileTypeOf(st.st_mode);
        a.posixPermissions = st.st_mode & 07777;
        a.ownerAccountID = st.st_uid;
        a.groupOwnerAccountID = st.st_gid;
        a.size = static_cast<uint64_t>(st.st_size);
        a.modificationDate = toSeconds(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
        a.statusChangeDate = toSeconds(st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec));
        a.systemFileNumber = st.st_ino;
        a.deviceIdentifier = st.st_dev;
        a.referenceCount = st.st_nlink;
    } else {
        setHostError(error, errno, HostAccess::Inspect, p, what);
        return std::nullopt;
    }
    // Only these types are opened for their flags: opening a device may act on it, and
    // readInodeFlags refuses links.
    if (!haveFlags && (a.type == FileType::Regular || a.type == FileType::Directory)) {
        int flags = 0;
        if (readInodeFlags(p, &flags) == 0) {
            a.immutable = (flags & FS_IMMUTABLE_FL) != 0;
            a.appendOnly = (flags & FS_APPEND_FL) != 0;
            haveFlags = true;
        }
    }
    if (!haveFlags) {
        // The file system reports no inode flags (or the item cannot carry them): it has none set.
        a.immutable = false;
        a.appendOnly = false;
    }
    return a;
}

bool HostFileManager::setAttributes(const std::string &itemPath, const FileAttributes &attributes,
                                    ErrorRef *error) {
    const std::string p(path::withoutTrailingSlashes(itemPath));
    if (!checkPaths(error, HostAccess::Write, fmt::format("could not set attributes of \"{}\"", p), {&p}))
        return false;
    return applyAttributes(attributes, p, error);
}

namespace {

// The entry names of the folder open as `fd` (O_RDONLY | O_DIRECTORY; taken over and closed).
// Hands each name of the folder open as `fd` (owned from then on) to `visit`.
bool visitOpenFolder(int fd, const std::string &dirPath, const std::string &what,
                     const std::function<void(std::string_view)> &visit, ErrorRef *error) {
    // fdopendir takes `fd` over only when it succeeds, so on failure it is closed here, after
    // errno has been saved from close.
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        setHostError(error, err, HostAccess::Read, dirPath, what);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is reset before each call because `visit` may have left a value there, which would turn
        // a complete listing into an error.
        errno = 0;
        dirent *d = readdir(dir);
        if (!d) break;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        // The name lies in the stream's buffer and may be overwritten by the next readdir, so a
        // visitor that keeps it must copy it, as listOpenFolder does.
        visit(d->d_name);
    }
    int err = errno;
    closedir(dir);
    if (err) {
        setHostError(error, err, HostAccess::Read, dirPath, what);
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> listOpenFolder(int fd, const std::string &dirPath,
                                                       const std::string &what, ErrorRef *error) {
    std::vector<std::string> names;
    // A read error part way drops the names gathered so far: callers get the whole listing or
    // none. The order is the file system's, unsorted.
    if (!visitOpenFolder(
            fd, dirPath, what, [&](std::string_view name) { names.emplace_back(name); }, error))
        return std::nullopt;
    return names;
}

} // namespace

std::optional<std::vector<std::string>> HostFileManager::contentsOfDirectory(const std::string &dirPath,
                                                                             ErrorRef *error) {
    const std::string what = fmt::format("could not list directory \"{}\"", dirPath);
    if (!checkPaths(error, HostAccess::Read, what, {&dirPath})) return std::nullopt;
    // O_DIRECTORY makes anything but a folder fail with ENOTDIR here, which maps to 256. A final
    // link to a folder is followed.
    int fd = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setHostError(error, errno, HostAccess::Read, dirPath, what);
        return std::nullopt;
    }
    return listOpenFolder(fd, dirPath, what, error);
}

bool HostFileManager::enumerateDirectory(const std::string &dirPath,
                                         const std::function<void(std::string_view)> &visit,
                                         ErrorRef *error) {
    const std::string what = fmt::format("could not list directory \"{}\"", dirPath);
    if (!checkPaths(error, HostAccess::Read, what, {&dirPath})) return false;
    int fd = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setHostError(error, errno, HostAccess::Read, dirPath, what);
        return false;
    }
    // Names are handed over as they are read, so on a failure part way the visitor may already
    // have seen some.
    return visitOpenFolder(fd, dirPath, what, visit, error);
}

std::optional<std::vector<std::string>>
HostFileManager::contentsOfDirectoryAt(int folder, const std::string &dirPath, ErrorRef *error) {
    const std::string what = fmt::format("could not list directory \"{}\"", dirPath);
    // Opening "." gives a descriptor with a read position of its own; a dup would share the
    // caller's. closedir then closes only the new one, so `folder` stays open and can be listed
    // again. `dirPath` serves only to describe errors.
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setHostError(error, errno, HostAccess::Read, dirPath, what);
        return std::nullopt;
    }
    return listOpenFolder(fd, dirPath, what, error);
}

bool HostFileManager::fileExists(const std::string &itemPath, bool *isDirectory) {
    if (isDirectory) *isDirectory = false;
    if (!representable(itemPath)) return false;
    struct stat st;
    // stat follows links: a dangling link does not exist by this test. Other failures, such as a
    // parent folder that may not be searched, count as absent too.
    if (stat(itemPath.c_str(), &st) != 0) return false;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

std::optional<std::vector<uint8_t>> HostFileManager::contentsOfFile(const std::string &filePath,
                                                                    ErrorRef *error) {
    const std::string what = fmt::format("could not read \"{}\"", filePath);
    if (!checkPaths(error, HostAccess::Read, what, {&filePath})) return std::nullopt;
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; it makes no difference to
    // regular files.
    int fd = open(filePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setHostError(error, errno, HostAccess::Read, filePath, what);
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    struct stat st;
    // Only a saving of reallocations. The read below takes no limit from st_size, so a file that
    // grew meanwhile, or one under /proc that reports size 0, is not cut short.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<size_t>(st.st_size) + 1);
    if (int err = readBounded(fd, SIZE_MAX, &data)) {
        close(fd);
        setHostError(error, err, HostAccess::Read, filePath, what);
        return std::nullopt;
    }
    close(fd);
    return data;
}

std::optional<URL> HostFileManager::urlForDirectory(unsigned kind, unsigned mask, const std::optional<URL> &,
                                                    bool create, ErrorRef *error) {
    // The mask must be the user domain and nothing else; a combination that includes it is refused
    // here, while urlsForDirectory only looks for its bit. The unnamed URL parameter has no
    // influence.
    if (mask != kUserDomainMask) {
        storeError(error,
                   HostError::withDescription(
                       kHostErrorDomain, kHostErrorFileNoSuchFile,
                       fmt::format("no standard directory of kind {} in domain mask {:#x}", kind, mask)));
        return std::nullopt;
    }
    auto found = lookUpUserDirectory(kind, homeDirectoryForLookups(), error);
    if (!found) return std::nullopt;
    if (create) {
        FileAttributes attributes;
        attributes.posixPermissions = 0700;
        // 0700 goes to the directories made by this call, missing parents included; ones that
        // already exist keep their mode.
        if (!orl::createDirectoryAt(*found, true, attributes, error)) return std::nullopt;
    }
    return URL::fileURLWithPath(std::move(*found));
}

bool HostFileManager::appendUserDirectoryPath(unsigned kind, std::string &out, ErrorRef *error) {
    auto url = urlForDirectory(kind, kUserDomainMask, std::nullopt, false, error);
    if (!url) return false;
    // Added after what `out` already holds; on failure `out` is left as it was.
    out += url->path();
    return true;
}

std::vector<URL> HostFileManager::urlsForDirectory(unsigned kind, unsigned mask) {
    std::vector<URL> urls;
    if (mask & kUserDomainMask) {
        const std::string home = homeDirectoryForLookups();
        // No error is reported here: a kind that is not found, an empty home or a mask without the
        // user bit gives an empty list.
        if (!home.empty())
            if (auto found = standardUserDirectory(kind, home)) urls.push_back(URL::fileURLWithPath(*found));
    }
    return urls;
}

std::string HostFileManager::fileSystemRepresentation(const std::string &p) const {
    return representable(p) ? p : std::string();
}

std::string HostFileManager::stringWithFileSystemRepresentation(const char *bytes, size_t length) const {
    if (!bytes) return {};
    // Stops at the first NUL or after `length` bytes, so `bytes` needs no terminator: "ab\0cd"
    // with length 5 gives "ab".
    return std::string(bytes, strnlen(bytes, length));
}

// Declines without touching either argument, so this class lends nothing and returnRunDescriptors
// below has nothing to take back.
bool HostFileManager::borrowRunDescriptors(const ORLContainer &, orl::RunDescriptors &) {
    return false;
}
void HostFileManager::returnRunDescriptors() {}

// Both urlForDirectory and urlsForDirectory take the home from here, so an in-process override
// reaches them alike.
std::string HostFileManager::homeDirectoryForLookups() const {
    return processHomeDirectory();
}
