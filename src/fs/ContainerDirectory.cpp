#include "fs/ContainerDirectory.h"

#include <orl/Path.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>

namespace orl {

namespace {
// Counts the forks of this process's line: a child must not share its parent's open directory,
// since a flock taken on one open file by both would hold for both at once.
std::atomic<unsigned> gForks{0};

unsigned forks() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return gForks.load(std::memory_order_relaxed);
}
} // namespace

ContainerDirectoryRef ContainerDirectory::current(ContainerDirectoryRef &kept, const std::string &path) {
    const unsigned generation = forks();
    if (kept && kept->_forks == generation && kept->_path == path) {
        struct stat now {};
        if (::stat(kept->_name.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == kept->_device &&
            now.st_ino == kept->_inode)
            return kept;
    }
    kept.reset();
    std::string name = path::isNormalized(path) ? path : path::normalized(path);
    ScopedDescriptor opened(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return nullptr;
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) {
        const int err = errno;
        opened.reset();
        errno = err;
        return nullptr;
    }
    kept.reset(new ContainerDirectory(std::move(opened), status, generation, path, std::move(name)));
    return kept;
}

} // namespace orl
