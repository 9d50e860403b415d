// The backup-exclusion marks: the nodump inode flag (FS_IOC_GETFLAGS/SETFLAGS, read-modify-write)
// and the user.xdg.robots.backup extended attribute. The item is opened O_PATH | O_NOFOLLOW
// relative to its folder; the flag is changed through a descriptor reopened from that one
// (/proc/self/fd), and the attribute through the same magic link, so nothing is resolved by path
// after the item was checked. A caller that holds a read descriptor of a folder marks it through
// that descriptor (setOpenFolderExcludedFromBackup).
#include "hostfs/BackupExclusion.h"

#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace orl {
namespace {

constexpr char kExcludedValue[] = "false";

std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Sets or clears FS_NODUMP_FL on the item open (not O_PATH) as `opened`. Returns 0 or errno.
int changeNodumpFlagOf(int opened, bool set) {
    int flags = 0;
    if (ioctl(opened, FS_IOC_GETFLAGS, &flags) != 0) return errno;
    const int wanted = set ? (flags | FS_NODUMP_FL) : (flags & ~FS_NODUMP_FL);
    if (wanted == flags) return 0;
    if (ioctl(opened, FS_IOC_SETFLAGS, &wanted) != 0) return errno;
    return 0;
}

// Sets or clears FS_NODUMP_FL on the item behind the O_PATH descriptor `fd`. Returns 0 or errno.
int changeNodumpFlag(int fd, bool set) {
    ScopedDescriptor opened(open(procPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) return errno;
    return changeNodumpFlagOf(opened.get(), set);
}

// Sets or removes the attribute on the item behind `fd`. Returns 0 or errno; removing an absent
// attribute is success.
int changeAttribute(int fd, bool set) {
    const std::string path = procPath(fd);
    if (set) {
        if (setxattr(path.c_str(), kBackupExclusionAttribute, kExcludedValue, sizeof kExcludedValue - 1, 0) !=
            0)
            return errno;
        return 0;
    }
    if (removexattr(path.c_str(), kBackupExclusionAttribute) != 0 && errno != ENODATA) return errno;
    return 0;
}

bool fail(ErrorRef *error, int err, const std::string &name) {
    return storeError(error, HostError::posix(err, "backup exclusion", name));
}

// Both marks on `name` in `folderDescriptor`; with `singleLinkOnly` a non-folder with other hard
// links is refused before anything changes.
bool changeMarks(int folderDescriptor, const std::string &name, bool exclude, bool singleLinkOnly,
                 ErrorRef *error) {
    ScopedDescriptor item(openat(folderDescriptor, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (item.get() < 0) return fail(error, errno, name);
    struct stat st {};
    if (fstat(item.get(), &st) != 0) return fail(error, errno, name);
    if (S_ISLNK(st.st_mode)) return fail(error, ELOOP, name);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(error, EOPNOTSUPP, name);
    if (singleLinkOnly && !S_ISDIR(st.st_mode) && st.st_nlink > 1)
        return storeError(error, HostError::withDescription(kPOSIXErrorDomain, EMLINK,
                                                            "not changing the backup exclusion of \"" + name +
                                                                "\": it has more than one hard link"));
    const int flagError = changeNodumpFlag(item.get(), exclude);
    const int attributeError = changeAttribute(item.get(), exclude);
    if (flagError == 0 && attributeError == 0) return true;
    return fail(error, flagError ? flagError : attributeError, name);
}

} // namespace

bool setExcludedFromBackupAt(int folderDescriptor, const std::string &name, bool exclude, ErrorRef *error) {
    return changeMarks(folderDescriptor, name, exclude, false, error);
}

bool setContainedItemExcludedFromBackupAt(int folderDescriptor, const std::string &name, bool exclude,
                                          ErrorRef *error) {
    return changeMarks(folderDescriptor, name, exclude, true, error);
}

bool setOpenFolderExcludedFromBackup(int folder, const std::string &name, bool exclude, ErrorRef *error) {
    const int flagError = changeNodumpFlagOf(folder, exclude);
    int attributeError = 0;
    if (exclude) {
        if (fsetxattr(folder, kBackupExclusionAttribute, kExcludedValue, sizeof kExcludedValue - 1, 0) != 0)
            attributeError = errno;
    } else if (fremovexattr(folder, kBackupExclusionAttribute) != 0 && errno != ENODATA) {
        attributeError = errno;
    }
    if (flagError == 0 && attributeError == 0) return true;
    return fail(error, flagError ? flagError : attributeError, name);
}

bool setItemExcludedFromBackup(const std::string &path, bool exclude, bool byPath, ErrorRef *error) {
    if (byPath) return fail(error, EOPNOTSUPP, path);
    return setExcludedFromBackupAt(AT_FDCWD, path, exclude, error);
}

bool isExcludedFromBackupAt(int folderDescriptor, const std::string &name) {
    ScopedDescriptor item(openat(folderDescriptor, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (item.get() < 0) return false;
    struct stat st {};
    if (fstat(item.get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) return false;
    char value[16];
    ssize_t n = getxattr(procPath(item.get()).c_str(), kBackupExclusionAttribute, value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof kExcludedValue - 1) && memcmp(value, kExcludedValue, n) == 0)
        return true;
    ScopedDescriptor opened(open(procPath(item.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    int flags = 0;
    return opened.get() >= 0 && ioctl(opened.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NODUMP_FL);
}

} // namespace orl
