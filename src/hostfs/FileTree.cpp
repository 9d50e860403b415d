/*
 * Copies and removes files, links, special files and whole folder trees, working relative to open
 * folder descriptors and not following links inside the tree. A copy goes from copyItemAt to
 * copyEntry, which picks a function by file type, and copyDirectory calls copyEntry again for each
 * child. A context passed down the recursion carries the error target, the wording of messages and
 * what was learnt on the way. When a copy fails after its top item was created, the removal code
 * takes the partial copy away. Paths are carried along for messages, while the system calls use a
 * descriptor and a name.
 */
#include "hostfs/FileTree.h"

#include "hostfs/DescriptorIO.h"

#include "hostfs/HostErrorMapping.h"

#include <orl/Path.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace orl::filetree {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Closes now and returns close's result (0 when there was nothing to close).
    int close() {
        int fd = _fd;
        // Forgotten before closing, so that the destructor cannot close the same number again
        // after it may have been reused.
        _fd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

  private:
    int _fd;
};

// One directory entry with the type readdir gave. The type is a hint: it may be DT_UNKNOWN, and
// the entry may be replaced after the listing.
struct DirEntry {
    std::string name;
    unsigned char type;
};

// The entries of an open directory, without "." and "..". The descriptor stays open and usable.
// Returns false with errno set when the directory cannot be read.
bool listDirectory(int fd, std::vector<DirEntry> *entries) {
    // closedir will close the descriptor handed to fdopendir, so the stream gets a duplicate and
    // the caller keeps its own.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR *dir = fdopendir(copy);
    if (!dir) {
        int err = errno;
        ::close(copy);
        errno = err;
        return false;
    }
    // A duplicate shares its read position with the original, so an earlier listing through fd
    // would otherwise make this one start at the end.
    rewinddir(dir);
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno that was cleared
        // beforehand tells the two apart.
        errno = 0;
        dirent *d = readdir(dir);
        if (!d) break;
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        entries->push_back({std::string(name), d->d_type});
    }
    // closedir may change errno, so the outcome of the last readdir is kept across it and put back
    // for the caller.
    int err = errno;
    closedir(dir);
    errno = err;
    return err == 0;
}

std::string childPath(const std::string &parent, const std::string &name) {
    return path::appendingComponent(parent, name);
}

// ---------------------------------------------------------------------------------------------
// Removal

struct RemoveContext {
    std::string action;        // "could not remove \"<top>\"" for error descriptions
    bool makeWritable = false; // give our own directories u+rwx before emptying them (copy clean-up)
    ErrorRef *error = nullptr;
};

// Builds messages that name both the whole task and the item that failed, for example: could not
// remove "/a": unlink "/a/b".
bool removeFailed(RemoveContext &ctx, int err, const std::string &path, const char *step) {
    return setHostError(ctx.error, err, HostAccess::Write, path,
                        fmt::format("{}: {} \"{}\"", ctx.action, step, path));
}

// Removes one entry, emptying a folder first. The type passed in may be out of date, so a mismatch
// switches to the other way of removing. An entry below the top that has vanished counts as
// removed, since that was the goal; a missing top item is an error.
bool removeEntry(RemoveContext &ctx, int dirfd, const char *name, const std::string &path, bool isDirectory,
                 bool top) {
    if (!isDirectory) {
        if (unlinkat(dirfd, name, 0) == 0) return true;
        if (errno == ENOENT && !top) return true;
        if (errno != EISDIR) return removeFailed(ctx, errno, path, "unlink");
        // It became a directory since it was examined: remove it as one.
    }
    Fd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        if (err == ENOENT && !top) return true;
        // Replaced by a link or a file since it was examined: remove that instead, unfollowed.
        if (err == ENOTDIR || err == ELOOP) return removeEntry(ctx, dirfd, name, path, false, top);
        return removeFailed(ctx, err, path, "open");
    }
    // Deleting entries needs write and search permission on the folder. A copied folder of mode
    // 0555 becomes 0755 here. The result of fchmod is not checked, because a folder that stays
    // closed shows up as a failed unlink below.
    if (ctx.makeWritable) {
        struct stat st;
        if (fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
            fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    }
    // The names are collected before the first removal, because readdir makes no promise about
    // entries that change while a folder is being read.
    std::vector<DirEntry> entries;
    if (!listDirectory(fd.get(), &entries)) return removeFailed(ctx, errno, path, "read directory");
    for (const auto &e : entries) {
        bool childIsDirectory = e.type == DT_DIR;
        // Some file systems do not report types through readdir, so the entry is examined itself.
        // If it is gone by now there is nothing left to remove.
        if (e.type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return removeFailed(ctx, errno, childPath(path, e.name), "stat");
            }
            childIsDirectory = S_ISDIR(st.st_mode);
        }
        if (!removeEntry(ctx, fd.get(), e.name.c_str(), childPath(path, e.name), childIsDirectory, false))
            return false;
    }
    fd.close();
    // Succeeds only on an empty folder, so an entry that someone added after the listing makes the
    // removal fail instead of being deleted unseen.
    if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return true;
    if (errno == ENOENT && !top) return true;
    return removeFailed(ctx, errno, path, "rmdir");
}

// Starts a removal. The type is taken without following links, so a link to a folder is unlinked
// and its target is left alone.
bool removeTreeAt(RemoveContext &ctx, int dirfd, const char *name, const std::string &path) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return removeFailed(ctx, errno, path, "lstat");
    return removeEntry(ctx, dirfd, name, path, S_ISDIR(st.st_mode), true);
}

// ---------------------------------------------------------------------------------------------
// Copy

struct CopyContext {
    std::string action; // "could not copy \"<src>\" to \"<dst>\"" for error descriptions
    // Ordinary users may not give files away, so ownership is copied only when the effective user
    // is root; otherwise the copy belongs to whoever makes it.
    bool copyOwner = geteuid() == 0;
    bool tryClone = true;    // cleared once the file systems have refused a reflink
    // Set only after a creating call has succeeded. A destination that existed before makes that
    // call fail, so the clean-up does not touch it.
    bool topCreated = false; // the top-level destination exists and is ours
    // The identity of the top destination folder, kept for the whole recursion so that
    // copyDirectory can recognise it when it turns up among the source's entries.
    bool haveDestinationRoot = false;
    dev_t destinationRootDevice = 0;
    ino_t destinationRootInode = 0;
    ErrorRef *error = nullptr;
};

// Source failures are reported as Inspect access and destination failures, in destinationFailed,
// as Write access, each with the path on its own side.
bool sourceFailed(CopyContext &ctx, int err, const std::string &path, const char *step) {
    return setHostError(ctx.error, err, HostAccess::Inspect, path,
                        fmt::format("{}: {} \"{}\"", ctx.action, step, path));
}

bool destinationFailed(CopyContext &ctx, int err, const std::string &path, const char *step) {
    return setHostError(ctx.error, err, HostAccess::Write, path,
                        fmt::format("{}: {} \"{}\"", ctx.action, step, path));
}

// Tests the prefix only: "user.note" is a user attribute, "security.note" is not. The difference
// decides which failures copyExtendedAttributes tolerates.
bool isUserAttribute(std::string_view name) {
    return name.rfind("user.", 0) == 0;
}

// The names of the extended attributes of `in`, NUL-separated, in `names` (empty: none, or a file
// system that keeps none).
bool listExtendedAttributeNames(CopyContext &ctx, int in, const std::string &spath,
                                std::vector<char> &names) {
    for (;;) {
        // A call without a buffer asks for the size needed. The list may grow before the second
        // call, which then fails with ERANGE, and the loop measures again.
        ssize_t size = flistxattr(in, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return true;
            return sourceFailed(ctx, errno, spath, "list extended attributes of");
        }
        if (size == 0) return true;
        names.resize(static_cast<size_t>(size));
        size = flistxattr(in, names.data(), names.size());
        if (size >= 0) {
            // The list may also have shrunk since it was measured, so the unused end is cut off
            // before the names are parsed.
            names.resize(static_cast<size_t>(size));
            return true;
        }
        if (errno != ERANGE) return sourceFailed(ctx, errno, spath, "list extended attributes of");
    }
}

// Reads the value of attribute `name` of `in` into `value`, growing it while the value grows
// meanwhile. Returns the size, or -1 with errno set.
ssize_t readExtendedAttribute(int in, const char *name, std::vector<char> &value) {
    for (;;) {
        ssize_t size = fgetxattr(in, name, nullptr, 0);
        if (size < 0) return size;
        value.resize(static_cast<size_t>(size));
        size = fgetxattr(in, name, value.data(), value.size());
        if (size >= 0 || errno != ERANGE) return size;
    }
}

// Copies the extended attributes of `in` to `out` (both open descriptors).
bool copyExtendedAttributes(CopyContext &ctx, int in, int out, const std::string &spath,
                            const std::string &dpath) {
    std::vector<char> names;
    if (!listExtendedAttributeNames(ctx, in, spath, names)) return false;
    std::vector<char> value;
    // Steps through the NUL-separated names. With "user.a" and "user.b" the list holds 14 bytes:
    // the first name starts at 0 with length 6, and pos moves to 7 for the second. strnlen keeps
    // the scan inside the list even without a final NUL.
    for (size_t pos = 0; pos < names.size();) {
        const char *name = names.data() + pos;
        size_t length = strnlen(name, names.size() - pos);
        pos += length + 1;
        if (length == 0) continue;
        const bool user = isUserAttribute(std::string_view(name, length));
        const ssize_t size = readExtendedAttribute(in, name, value);
        if (size < 0) {
            if (errno == ENODATA) continue; // removed meanwhile
            // Attributes outside the user namespace may need privileges or belong to the system,
            // so being refused one does not fail the copy. Losing a user attribute this way does.
            if (!user && (errno == EPERM || errno == EACCES || errno == ENOTSUP)) continue;
            return sourceFailed(ctx, errno, spath, "read extended attribute of");
        }
        if (fsetxattr(out, name, value.data(), static_cast<size_t>(size), 0) != 0) {
            if (errno == ENOTSUP) continue; // the destination's file system keeps none
            if (!user && (errno == EPERM || errno == EACCES || errno == EINVAL)) continue;
            return destinationFailed(ctx, errno, dpath, "set extended attribute of");
        }
    }
    return true;
}

// Owner, extended attributes, mode and times of a copied file or directory, in the order that
// keeps each of them: chown first (it clears set-id bits and capabilities), mode after the
// attributes (a read-only mode would refuse them), times last.
bool finishCopiedItem(CopyContext &ctx, int in, int out, const struct stat &st, const std::string &spath,
                      const std::string &dpath) {
    if (ctx.copyOwner && fchown(out, st.st_uid, st.st_gid) != 0)
        return destinationFailed(ctx, errno, dpath, "set owner of");
    if (!copyExtendedAttributes(ctx, in, out, spath, dpath)) return false;
    // The mask keeps the permission, set-id and sticky bits and leaves out the file type. Unlike
    // the mode given at creation, this one is not reduced by the umask.
    if (fchmod(out, st.st_mode & 07777) != 0) return destinationFailed(ctx, errno, dpath, "set mode of");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out, times) != 0) return destinationFailed(ctx, errno, dpath, "set times of");
    return true;
}

// Copies the bytes of `in` to `out`. Returns 0, or the errno of the failure with `*onSource` telling
// which side failed.
int copyFileData(CopyContext &ctx, int in, int out, bool *onSource) {
    *onSource = false;
    if (ctx.tryClone) {
        // A reflink makes the new file share the source's blocks, so no data is moved. If it fails
        // for a reason not listed below, this file is copied the ordinary way and the next one
        // tries a clone again.
        if (ioctl(out, FICLONE, in) == 0) return 0;
        if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL || errno == ENOSYS)
            ctx.tryClone = false; // the same answer is coming for every file of this copy
    }
    bool copiedAny = false;
    for (;;) {
        // Null offsets make the kernel use and advance both file positions, so each call, asking
        // for up to 1 GiB, goes on where the last one stopped.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        // Falling back is allowed only while nothing has been copied. Once some data has gone
        // through, the same errors count as real failures.
        if (!copiedAny && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                           errno == EBADF || errno == EPERM || errno == ETXTBSY))
            break; // not possible between these files: fall back to read and write
        return errno;
    }
    // The fallback moves 256 KiB at a time. Only a failed read is blamed on the source; an error
    // from writeAll leaves *onSource false and is reported for the destination.
    std::vector<char> buffer(size_t(1) << 18);
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            *onSource = true;
            return errno;
        }
        if (n == 0) return 0;
        if (int err = writeAll(out, buffer.data(), static_cast<size_t>(n))) return err;
    }
}

bool copyRegularFile(CopyContext &ctx, int sdir, const char *sname, const std::string &spath, int ddir,
                     const char *dname, const std::string &dpath, bool top) {
    // The item was a regular file when it was examined but may have been replaced since.
    // O_NOFOLLOW refuses a link, O_NONBLOCK avoids waiting on a FIFO, and the fstat below checks
    // the type of what was really opened.
    Fd in(openat(sdir, sname, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return sourceFailed(ctx, errno, spath, "open");
    struct stat st;
    if (fstat(in.get(), &st) != 0) return sourceFailed(ctx, errno, spath, "stat");
    if (!S_ISREG(st.st_mode)) return sourceFailed(ctx, EAGAIN, spath, "item changed while copying");
    // O_EXCL refuses an existing destination instead of overwriting it. Mode 0600 keeps other
    // users out while the data is incomplete; the source's mode is set at the end, and a read-only
    // one does not affect a descriptor already open for writing.
    Fd out(openat(ddir, dname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return destinationFailed(ctx, errno, dpath, "create");
    if (top) ctx.topCreated = true;
    bool onSource = false;
    if (int err = copyFileData(ctx, in.get(), out.get(), &onSource))
        return onSource ? sourceFailed(ctx, err, spath, "read") : destinationFailed(ctx, err, dpath, "write");
    if (!finishCopiedItem(ctx, in.get(), out.get(), st, spath, dpath)) return false;
    // Closed explicitly because some file systems report a failed write only at close, and the
    // destructor would drop that result.
    if (out.close() != 0) return destinationFailed(ctx, errno, dpath, "close");
    return true;
}

bool copySymbolicLink(CopyContext &ctx, int sdir, const char *sname, const std::string &spath, int ddir,
                      const char *dname, const std::string &dpath, const struct stat &st, bool top) {
    // One byte more than the reported length shows whether the target was cut off. For a length of
    // 11 the buffer has 12 bytes: a result of 11 is complete, while 12 may be truncated, so the
    // buffer doubles to 24 and the link is read again. A reported length of 0 starts with one byte
    // and grows the same way.
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
    ssize_t n;
    for (;;) {
        n = readlinkat(sdir, sname, target.data(), target.size());
        if (n < 0) return sourceFailed(ctx, errno, spath, "read link");
        if (static_cast<size_t>(n) < target.size()) break;
        target.resize(target.size() * 2);
    }
    target[static_cast<size_t>(n)] = '\0';
    if (symlinkat(target.data(), ddir, dname) != 0)
        return destinationFailed(ctx, errno, dpath, "create link");
    if (top) ctx.topCreated = true;
    // The flag makes this change the link itself and not the item it points to, as does the one
    // for the times below.
    if (ctx.copyOwner && fchownat(ddir, dname, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        return destinationFailed(ctx, errno, dpath, "set owner of");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(ddir, dname, times, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP)
        return destinationFailed(ctx, errno, dpath, "set times of");
    return true;
}

// Recreates a FIFO, socket or device node without opening the source, since opening one could
// block or act on a device. The device number matters only for character and block devices.
bool copySpecialFile(CopyContext &ctx, int ddir, const char *dname, const std::string &dpath,
                     const struct stat &st, bool top) {
    if (mknodat(ddir, dname, (st.st_mode & S_IFMT) | S_IRUSR | S_IWUSR, st.st_rdev) != 0)
        return destinationFailed(ctx, errno, dpath, "create node");
    if (top) ctx.topCreated = true;
    if (ctx.copyOwner && fchownat(ddir, dname, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        return destinationFailed(ctx, errno, dpath, "set owner of");
    // The umask may have reduced the mode at creation, and a change of owner can clear set-id
    // bits, so the full mode is set after both.
    if (fchmodat(ddir, dname, st.st_mode & 07777, 0) != 0)
        return destinationFailed(ctx, errno, dpath, "set mode of");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(ddir, dname, times, AT_SYMLINK_NOFOLLOW) != 0)
        return destinationFailed(ctx, errno, dpath, "set times of");
    return true;
}

// Declared ahead because copyDirectory and copyEntry call each other.
bool copyEntry(CopyContext &ctx, int sdir, const char *sname, const std::string &spath, int ddir,
               const char *dname, const std::string &dpath, const struct stat &st, bool top);

bool copyDirectory(CopyContext &ctx, int sdir, const char *sname, const std::string &spath, int ddir,
                   const char *dname, const std::string &dpath, bool top) {
    Fd in(openat(sdir, sname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return sourceFailed(ctx, errno, spath, "open");
    struct stat st;
    // Taken before the folder is listed, so the access time given to the copy is the one from
    // before this read.
    if (fstat(in.get(), &st) != 0) return sourceFailed(ctx, errno, spath, "stat");
    // The folder starts with full access for its owner, so that children can be created in it even
    // when the source folder is read-only.
    if (mkdirat(ddir, dname, S_IRWXU) != 0) return destinationFailed(ctx, errno, dpath, "create directory");
    if (top) ctx.topCreated = true;
    Fd out(openat(ddir, dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) return destinationFailed(ctx, errno, dpath, "open");
    if (top) {
        struct stat dst;
        if (fstat(out.get(), &dst) != 0) return destinationFailed(ctx, errno, dpath, "stat");
        ctx.haveDestinationRoot = true;
        ctx.destinationRootDevice = dst.st_dev;
        ctx.destinationRootInode = dst.st_ino;
    }
    std::vector<DirEntry> entries;
    if (!listDirectory(in.get(), &entries)) return sourceFailed(ctx, errno, spath, "read directory");
    for (const auto &e : entries) {
        const std::string childSource = childPath(spath, e.name);
        struct stat cst;
        if (fstatat(in.get(), e.name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue; // removed meanwhile
            return sourceFailed(ctx, errno, childSource, "stat");
        }
        // Copying /a to /a/b creates b before /a is listed, so b appears among the entries to
        // copy. Comparing device and inode catches this at any depth, where the recursion would
        // otherwise keep copying its own output.
        if (ctx.haveDestinationRoot && S_ISDIR(cst.st_mode) && cst.st_dev == ctx.destinationRootDevice &&
            cst.st_ino == ctx.destinationRootInode)
            return destinationFailed(ctx, EINVAL, dpath, "cannot copy a directory into itself:");
        if (!copyEntry(ctx, in.get(), e.name.c_str(), childSource, out.get(), e.name.c_str(),
                       childPath(dpath, e.name), cst, false))
            return false;
    }
    // Done after the children, because creating them changes the folder's modification time and a
    // read-only mode would have refused them.
    return finishCopiedItem(ctx, in.get(), out.get(), st, spath, dpath);
}

bool copyEntry(CopyContext &ctx, int sdir, const char *sname, const std::string &spath, int ddir,
               const char *dname, const std::string &dpath, const struct stat &st, bool top) {
    // The status passed in only picks the function for files and folders, which examine the item
    // again once it is open. Links and special files are copied from this status.
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
        return copyDirectory(ctx, sdir, sname, spath, ddir, dname, dpath, top);
    case S_IFREG:
        return copyRegularFile(ctx, sdir, sname, spath, ddir, dname, dpath, top);
    case S_IFLNK:
        return copySymbolicLink(ctx, sdir, sname, spath, ddir, dname, dpath, st, top);
    case S_IFIFO:
    case S_IFSOCK:
    case S_IFCHR:
    case S_IFBLK:
        return copySpecialFile(ctx, ddir, dname, dpath, st, top);
    default:
        return sourceFailed(ctx, EINVAL, spath, "unknown file type of");
    }
}

} // namespace

// Nothing has been created when the first examination fails, so that path returns without a
// clean-up.
bool copyItemAt(int sdir, const char *sname, const std::string &src, int ddir, const char *dname,
                const std::string &dst, ErrorRef *error) {
    CopyContext ctx;
    ctx.action = fmt::format("could not copy \"{}\" to \"{}\"", src, dst);
    ctx.error = error;
    struct stat st;
    if (fstatat(sdir, sname, &st, AT_SYMLINK_NOFOLLOW) != 0) return sourceFailed(ctx, errno, src, "lstat");
    if (copyEntry(ctx, sdir, sname, src, ddir, dname, dst, st, true)) return true;
    if (ctx.topCreated) {
        RemoveContext cleanup;
        // The clean-up has no error target, so the caller keeps the error that stopped the copy.
        // It makes folders writable because finished ones may already carry a read-only mode from
        // the source.
        cleanup.action = "clean-up";
        cleanup.makeWritable = true;
        removeTreeAt(cleanup, ddir, dname, dst);
    }
    return false;
}

bool copyItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    // With AT_FDCWD a relative path starts at the current directory, and an absolute path ignores
    // the descriptor.
    return copyItemAt(AT_FDCWD, src.c_str(), src, AT_FDCWD, dst.c_str(), dst, error);
}

// Unlike the clean-up after a failed copy, this leaves makeWritable off: a folder whose mode
// forbids deleting its entries makes the removal fail, and its mode is not changed. Entries
// removed before a failure stay removed.
bool removeItemAt(int dirfd, const char *name, const std::string &path, ErrorRef *error) {
    RemoveContext ctx;
    ctx.action = fmt::format("could not remove \"{}\"", path);
    ctx.error = error;
    return removeTreeAt(ctx, dirfd, name, path);
}

bool removeItem(const std::string &path, ErrorRef *error) {
    return removeItemAt(AT_FDCWD, path.c_str(), path, error);
}

} // namespace orl::filetree
