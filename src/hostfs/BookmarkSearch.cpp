// The bounded search for a moved document (see BookmarkSearch.h): getdents through readdir on
// descriptors opened with openat, and fstatat for the few entries whose inode number matches.
#include "hostfs/BookmarkSearch.h"

#include "platform/ScopedDescriptor.h"

#include <orl/Path.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orl::bookmark {

namespace {

std::optional<uint64_t> birthTimeAt(int dirfd, const char *name) {
    struct statx stx;
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
    if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
    return static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec;
}

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class Search {
  public:
    Search(const SearchTarget &target, const BookmarkSearchLimits &limits) : _t(target), _limits(limits) {}

    // Searches the folder `fd` (at `path`, `depth` folders below the ancestor) and, depth first,
    // the folders below it; `skipInode` names a subfolder already searched (the previous
    // ancestor). Takes ownership of `fd`.
    bool walk(int fd, const std::string &path, size_t depth, uint64_t skipInode) {
        DirHandle dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            return false;
        }
        std::vector<std::string> folders;
        // The folder's own entries first: a document moved next door is found before any descent.
        while (struct dirent *entry = ::readdir(dir.get())) {
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (_entries >= _limits.maxEntries) {
                _exhausted = true;
                return false;
            }
            ++_entries;
            const uint64_t inode = entry->d_ino;
            if (inode == _t.inode && matches(::dirfd(dir.get()), name)) {
                _found = path::appendingComponent(path, name);
                return true;
            }
            if (depth < _limits.maxDepth && inode != skipInode &&
                (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN))
                folders.emplace_back(name);
        }
        for (const auto &name : folders) {
            if (_exhausted) return false;
            const int child = ::openat(::dirfd(dir.get()), name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (child < 0) continue; // not a folder after all, or not ours to read
            struct stat st;
            if (::fstat(child, &st) != 0 || static_cast<uint64_t>(st.st_dev) != _t.device) {
                ::close(child); // another file system cannot hold the document
                continue;
            }
            if (walk(child, path::appendingComponent(path, name), depth + 1, 0)) return true;
        }
        return false;
    }

    bool exhausted() const { return _exhausted; }
    size_t entries() const { return _entries; }
    const std::string &found() const { return _found; }

  private:
    bool matches(int dirfd, const char *name) const {
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (static_cast<uint64_t>(st.st_dev) != _t.device || static_cast<uint64_t>(st.st_ino) != _t.inode)
            return false;
        if (!_t.birthTime) return true;
        auto birth = birthTimeAt(dirfd, name);
        return !birth || *birth == *_t.birthTime;
    }

    const SearchTarget &_t;
    const BookmarkSearchLimits &_limits;
    size_t _entries = 0;
    bool _exhausted = false;
    std::string _found;
};

// `home` without trailing slashes, or its real path when `path` lies only under that.
std::optional<std::string> homeHolding(const std::string &path, std::string home) {
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    const auto under = [&](const std::string &h) {
        return !h.empty() && h != "/" && path.size() > h.size() && path::isAtOrUnder(path, h);
    };
    if (under(home)) return home;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(home.c_str(), nullptr), &std::free);
    if (real && under(real.get())) return std::string(real.get());
    return std::nullopt;
}

} // namespace

std::optional<std::string> searchWithinHome(const SearchTarget &target, const std::string &home,
                                            const BookmarkSearchLimits &limits, size_t *entriesRead) {
    if (entriesRead) *entriesRead = 0;
    const auto base = homeHolding(target.recordedPath, home);
    if (!base) return std::nullopt;
    Search search(target, limits);
    // The recorded folder, then each ancestor up to the home; each skips the one before it.
    uint64_t searchedInode = 0;
    std::string folder = path::deletingLastComponent(target.recordedPath);
    while (true) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        uint64_t inode = 0;
        if (fd >= 0) {
            struct stat st;
            if (::fstat(fd, &st) == 0) inode = static_cast<uint64_t>(st.st_ino);
            if (search.walk(fd, folder, 0, searchedInode)) break;
            if (search.exhausted()) break;
        }
        // A folder that is gone does not stop the way up; nothing below it was searched.
        searchedInode = inode;
        if (folder.size() <= base->size()) break;
        folder = path::deletingLastComponent(folder);
    }
    if (entriesRead) *entriesRead = search.entries();
    if (search.found().empty()) return std::nullopt;
    return search.found();
}

} // namespace orl::bookmark
