// The floor for making the personal schema's layout in a data directory: the same folders, links
// and backup exclusions (the nodump flag and the exclusion attribute) made directly with mkdirat,
// symlinkat, ioctl and fsetxattr. Used by the container creation and schema script benchmarks.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace orl::bench {

inline const char *const kPersonalFolders[] = {"Documents",
                                               "Library",
                                               "Library/Preferences",
                                               "Library/Preferences/ByHost",
                                               "Library/Caches",
                                               "Library/Application Support",
                                               "Library/Autosave Information",
                                               ".config",
                                               ".cache",
                                               ".local",
                                               ".local/share",
                                               ".local/state"};
inline const char *const kPersonalLinks[][2] = {{"Desktop", "../../../../Desktop"},
                                                {"Downloads", "../../../../Downloads"},
                                                {"Music", "../../../../Music"},
                                                {"Pictures", "../../../../Pictures"},
                                                {"Videos", "../../../../Videos"}};
inline const char *const kPersonalExcluded[] = {"Library/Caches", ".cache"};

// Makes the layout in the empty data directory open as `data`; false when any step failed (the
// steps after a failure are not tried).
inline bool makePersonalLayoutDirectly(int data) {
    bool ok = data >= 0;
    for (const char *folder : kPersonalFolders)
        ok = ok && mkdirat(data, folder, 0700) == 0;
    for (const auto &link : kPersonalLinks)
        ok = ok && symlinkat(link[1], data, link[0]) == 0;
    for (const char *excluded : kPersonalExcluded) {
        int fd = ok ? openat(data, excluded, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        int flags = 0;
        ok = ok && fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags |= FS_NODUMP_FL;
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 &&
             fsetxattr(fd, "user.xdg.robots.backup", "false", 5, 0) == 0;
        if (fd >= 0) close(fd);
    }
    return ok;
}

} // namespace orl::bench
