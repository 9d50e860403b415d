#include "container/ArchiveRoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orl {

std::optional<ArchiveRoot> ArchiveRoot::open(int container, const std::string &containerPath,
                                             ErrorRef *error) {
    ArchiveRoot root;
    root._path = containerPath + "/OldData";
    const int fd = ::openat(container, "OldData", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return root;
        storeError(error, HostError::posix(errno, "cannot open", root._path));
        return std::nullopt;
    }
    root._dir.reset(::fdopendir(fd));
    if (!root._dir) {
        const int err = errno;
        ::close(fd);
        storeError(error, HostError::posix(err, "cannot list", root._path));
        return std::nullopt;
    }
    while (struct dirent *e = ::readdir(root._dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            root._folders.push_back({e->d_name, st});
    }
    return root;
}

} // namespace orl
