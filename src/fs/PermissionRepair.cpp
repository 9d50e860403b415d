#include "fs/PermissionRepair.h"

#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/Path.h>

#include "platform/LogFormat.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orl {

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) close(_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }

  private:
    int _fd;
};

// Opens `path` itself (never its final link's target) as an O_PATH descriptor; beneath `root` when
// the path lies under it (a link on the way is followed only while it stays beneath). Anywhere
// else no symbolic link is followed on the whole path (RESOLVE_NO_SYMLINKS: ELOOP), so a link in
// the middle of the path cannot lead a repair to another place. The root itself is opened by its
// path: resolving "." from the root's descriptor would need search permission on the root, which
// is what a repair may have to restore. Returns -1 with errno set on failure.
int openItem(const std::string &path, const std::optional<std::string> &root) {
    if (root && path::isAtOrUnder(path, *root) && path.size() != root->size()) {
        Descriptor rootfd(open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!rootfd) return -1;
        std::string relative = path.substr(root->size() + 1);
        struct open_how how {};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        return static_cast<int>(syscall(SYS_openat2, rootfd.get(), relative.c_str(), &how, sizeof how));
    }
    if (root && path == *root) return open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct open_how how {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Whether the link at `path` leads nowhere. Only looked at, never changed.
bool isDangling(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

unsigned flagWordFromInodeFlags(int inodeFlags) {
    unsigned word = 0;
    if (inodeFlags & FS_IMMUTABLE_FL) word |= kUserImmutableFlag;
    if (inodeFlags & FS_APPEND_FL) word |= kUserAppendFlag;
    if (inodeFlags & FS_NODUMP_FL) word |= kUserNoDumpFlag;
    return word;
}

namespace {

// Whether the item at `path` (its final link not followed) is a folder or a single-named file that
// already has the owner's access and no flag that blocks changes: then a repair has nothing to do.
// Only looked at; an item reached through a link on the way is either the one the repair would
// open or one it refuses to reach, so the answer never lets a repair skip real work.
bool needsNoRepair(const std::string &path) {
    struct statx stx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_NLINK, &stx) != 0)
        return false;
    const mode_t mode = stx.stx_mode;
    const bool isDirectory = S_ISDIR(mode);
    if (!isDirectory && !(S_ISREG(mode) && stx.stx_nlink == 1)) return false;
    if ((mode & 0700) != (isDirectory ? 0700 : 0600)) return false;
    const uint64_t blocking = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return !(stx.stx_attributes & stx.stx_attributes_mask & blocking);
}

} // namespace

bool restorePermissionsBeneath(const std::string &path, const std::optional<std::string> &root) {
    if (path.find('\0') != std::string::npos) return false;
    // The common case: one status call shows that nothing needs changing.
    if (needsNoRepair(path)) return false;
    bool result = false;
    bool parentRepaired = false;
    std::string current = path;
    int itemfd = -1;
    for (;;) {
        if (current.size() < 2) return result;
        itemfd = openItem(current, root);
        if (itemfd >= 0) break;
        int err = errno;
        if (err == ENOENT) {
            current = path::deletingLastComponent(current);
            continue;
        }
        if (parentRepaired || err != EACCES) return result;
        result = restorePermissionsBeneath(path::deletingLastComponent(current), root);
        parentRepaired = true;
    }
    Descriptor item(itemfd);

    struct stat st {};
    if (fstat(item.get(), &st) != 0) return result;
    // A link is never followed to change what it points at. A dangling one counts as missing: its
    // folder is what may deny the removal or replacement of the link, so that is repaired.
    if (S_ISLNK(st.st_mode)) {
        if (!isDangling(current) || current.size() < 2) return result;
        return restorePermissionsBeneath(path::deletingLastComponent(current), root) || result;
    }
    // A file with other names may lie outside the container.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return result;

    const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 0700) != wanted) {
        mode_t permissions = (st.st_mode & 07777 & ~0700) | wanted;
        if (chmod(procPath(item.get()).c_str(), permissions) == 0) {
            result = true;
            log::info("restored permissions ({:04o} -> {:04o}) on {}", static_cast<unsigned>(st.st_mode),
                      static_cast<unsigned>((st.st_mode & S_IFMT) | permissions), current);
        } else {
            log::error("chmod() for {} failed: {}", current, errno);
        }
    }

    struct statx stx {};
    if (statx(item.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
        return result;
    const uint64_t blocking = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (!(stx.stx_attributes & stx.stx_attributes_mask & blocking)) return result;
    // Inode flags are changed through a real descriptor; only regular files and directories are
    // opened for that (opening a device or a FIFO could have effects of its own).
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return result;
    Descriptor rw(open(procPath(item.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    int flags = 0;
    if (!rw || ioctl(rw.get(), FS_IOC_GETFLAGS, &flags) != 0) {
        log::error("chflags() for {} failed: {}", current, errno);
        return result;
    }
    int cleared = flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    if (ioctl(rw.get(), FS_IOC_SETFLAGS, &cleared) != 0) {
        log::error("chflags() for {} failed: {}", current, errno);
        return result;
    }
    log::info("replaced file flags from: 0x{:x} to: 0x{:x} for: {}", flagWordFromInodeFlags(flags),
              flagWordFromInodeFlags(cleared), current);
    return true;
}

bool retryOnPermissionsError(const std::string &repairPath, ErrorRef *error,
                             FunctionRef<bool(ErrorRef *)> operation, const std::string *root) {
    ErrorRef local;
    bool result = false;
    for (int attempt = 1;; ++attempt) {
        local.reset();
        result = operation(&local);
        if (result) break;
        if (!ORLContainerFileManager::autoFixPermissionsErrors()) break;
        if (!ORLContainerErrorsIsPermissionsError(local)) break;
        if (!restorePermissionsBeneath(repairPath, root ? std::optional<std::string>(*root) : std::nullopt))
            break;
        if (attempt == 2) break;
    }
    // The caller sees the last attempt's error, and nothing when the operation finally succeeded.
    if (error && !result) *error = local;
    return result;
}

} // namespace orl

bool restorePermissions(const std::string &path) {
    return orl::restorePermissionsBeneath(path, std::nullopt);
}
