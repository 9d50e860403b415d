#include "group/GroupFolders.h"

#include <orl/Path.h>

#include "hostfs/HostErrorMapping.h"
#include "platform/ScopedDescriptor.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

namespace {

constexpr mode_t kFolderMode = S_IRWXU; // 0700

// Opens the directory `name` in `parent` as a path descriptor without following a final link.
// A link gives ELOOP, anything else that is not a directory ENOTDIR.
int openDirectoryBeneath(int parent, const std::string &name) {
    int fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == ENOTDIR) {
        struct stat st;
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    errno = err;
    return -1;
}

// Gives the directory behind path descriptor `fd` exactly mode 0700 (the umask may have taken
// bits off), through its /proc/self/fd entry so that the very inode opened is changed.
int setFolderMode(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if ((st.st_mode & 07777) == kFolderMode) return 0;
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    return chmod(proc.c_str(), kFolderMode) == 0 ? 0 : errno;
}

} // namespace

bool makeFoldersBeneath(int root, const std::string &rootPath, const std::string &relative, ErrorRef *error) {
    return makeFoldersBeneath(root, rootPath, relative, nullptr, error);
}

bool makeFoldersBeneath(int root, const std::string &rootPath, const std::string &relative,
                        ScopedDescriptor *deepest, ErrorRef *error) {
    const std::string fullPath = path::appendingComponent(rootPath, relative);
    const std::string what = fmt::format("could not create directory \"{}\"", fullPath);
    const auto components = path::components(relative);
    int parent = root;
    ScopedDescriptor current;
    std::string reached = rootPath;
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string &name = components[i];
        const bool last = i + 1 == components.size();
        reached = path::appendingComponent(reached, name);
        const bool created = mkdirat(parent, name.c_str(), kFolderMode) == 0;
        if (!created && errno != EEXIST) return setHostError(error, errno, HostAccess::Write, reached, what);
        ScopedDescriptor next(openDirectoryBeneath(parent, name));
        if (!next.valid()) {
            const int err = errno;
            if (last && (err == ENOTDIR || err == ELOOP)) {
                // Something other than a directory at the folder's own place is "exists", as
                // creating a directory reports it; the POSIX cause stays underneath.
                ErrorRef cause = HostError::posix(err, what, reached);
                UserInfo info{{kLocalizedDescriptionKey, *cause->localizedDescription()},
                              {kFilePathErrorKey, reached},
                              {kUnderlyingErrorKey, cause}};
                return storeError(
                    error, HostError::make(kHostErrorDomain, kHostErrorFileWriteFileExists, std::move(info)));
            }
            return setHostError(error, err, HostAccess::Write, reached, what);
        }
        if (created) {
            if (int err = setFolderMode(next.get()))
                return setHostError(error, err, HostAccess::Write, reached, what);
        }
        current = std::move(next);
        parent = current.get();
    }
    if (deepest)
        *deepest = current.valid() ? std::move(current) : ScopedDescriptor(fcntl(root, F_DUPFD_CLOEXEC, 0));
    return true;
}

} // namespace orl
