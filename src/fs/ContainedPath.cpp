#include "fs/ContainedPath.h"

#include <orl/ORLContainer.h>
#include <orl/Path.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace orl {

namespace {

// The kernel's own limit on links followed in one resolution.
constexpr int kMaxLinks = 40;

int duplicate(int fd) {
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The target text of the link open as `fd` (O_PATH | O_NOFOLLOW); absent with errno set.
std::optional<std::string> readLinkAt(int fd) {
    char buffer[PATH_MAX + 1];
    ssize_t n = readlinkat(fd, "", buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(n));
}

// The components of `path` after "/" (absolute) or all of them (relative).
std::vector<std::string> relativeComponents(std::string_view path) {
    auto parts = path::components(path);
    if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
    return parts;
}

} // namespace

bool setLeadsOutOfContainerError(const ORLContainer &container, const std::string &path, ErrorRef *error) {
    return container.setError(error,
                              fmt::format("path \"{}\" leads out of the container through a symbolic link",
                                          container.sanitizedPath(path)),
                              std::nullopt, kPOSIXErrorDomain, EXDEV);
}

int ContainedPath::openItem(int flags) const {
    if (_parent.valid() && !_name.empty())
        return openat(_parent.get(), _name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (_root.valid()) return openat(_root.get(), ".", flags | O_CLOEXEC);
    errno = ENOENT;
    return -1;
}

int ContainedPath::unlinkItem() const {
    if (!_parent.valid() || _name.empty()) return ENOENT;
    return unlinkat(_parent.get(), _name.c_str(), 0) == 0 ? 0 : errno;
}

ContainedPath ContainedPath::resolve(const std::string &rootPath, const std::string &itemPath,
                                     FinalLink finalLink, std::optional<std::string_view> dataPath) {
    ScopedDescriptor rootfd(open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd.valid()) {
        ContainedPath failed;
        failed._status = Status::Failed;
        failed._error = errno;
        failed._path = itemPath;
        return failed;
    }
    return resolve(rootfd.get(), rootPath, itemPath, finalLink, dataPath);
}

// The resolution, in its steps: the one-call resolution of a plain path, then the walk (a folder,
// "..", a link, the last component) and the ways it ends.
class ContainedPath::Walk {
  public:
    Walk(int rootfd, std::string root, const std::string &itemPath, bool followFinal, std::string trustedName)
        : _rootfd(rootfd), _root(std::move(root)), _itemPath(itemPath), _followFinal(followFinal),
          _trustedName(std::move(trustedName)) {}

    // Component by component from the root, each opened with O_NOFOLLOW from the folder before it.
    ContainedPath walk(const std::vector<std::string> &parts) {
        _pending.assign(parts.begin(), parts.end());
        while (!_pending.empty()) {
            std::string name = std::move(_pending.front());
            _pending.pop_front();
            const bool last = _pending.empty();
            if (name == ".") continue;
            if (!_absent.empty()) {
                if (name == "..")
                    _absent.pop_back();
                else
                    _absent.push_back(std::move(name));
                continue;
            }
            if (name == "..") {
                if (_folders.empty()) return finish(Status::Escapes, EXDEV, _itemPath);
                _folders.pop_back();
                continue;
            }
            if (last && !_followFinal) return lastItself(name);
            if (auto done = step(std::move(name), last)) return std::move(*done);
        }
        if (!_absent.empty()) return endBelowMissing();
        return endOnFolder();
    }

  private:
    struct Folder {
        ScopedDescriptor fd;
        std::string name;
    };

    int current() const { return _folders.empty() ? _rootfd : _folders.back().fd.get(); }
    std::string walked() const {
        std::string p = _root;
        for (const auto &f : _folders)
            p = path::appendingComponent(p, f.name);
        return p;
    }
    std::string withRest(std::string p) const {
        for (const auto &c : _pending)
            p = path::appendingComponent(p, c);
        return p;
    }
    bool restClimbs() const {
        for (const auto &c : _pending)
            if (c == "..") return true;
        return false;
    }
    ContainedPath finish(Status status, int err, std::string path) {
        _result._status = status;
        _result._error = err;
        _result._path = std::move(path);
        return std::move(_result);
    }
    // A missing folder on the way makes the item Missing even when the walk climbs back to folders
    // that exist: the path as given does not exist.
    ContainedPath foundOrMissing(std::string p) {
        return _sawMissing ? finish(Status::Missing, ENOENT, std::move(p))
                           : finish(Status::Found, 0, std::move(p));
    }
    void holdParent(const std::string &name) {
        _result._parent = ScopedDescriptor(duplicate(current()));
        _result._name = name;
    }

    // The last component, not followed: the item is whatever has that name (lstat).
    ContainedPath lastItself(const std::string &name) {
        struct stat st {};
        if (fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            if (err != ENOENT) return finish(Status::Failed, err, path::appendingComponent(walked(), name));
            holdParent(name);
            if (!_sawMissing) {
                _result._existingIsParent = true;
                _result._missing = {name};
            }
            return finish(Status::Missing, ENOENT, path::appendingComponent(walked(), name));
        }
        _result._stat = st;
        holdParent(name);
        return foundOrMissing(path::appendingComponent(walked(), name));
    }

    // One component that is followed: a folder is entered, a link is read and its target's
    // components take its place, a missing one ends the walk (or, when a later ".." climbs out of
    // it, is walked as if it existed). Absent while the walk goes on.
    std::optional<ContainedPath> step(std::string name, bool last) {
        const bool trusted = _folders.empty() && !_trustedName.empty() && name == _trustedName;
        ScopedDescriptor fd(openat(current(), name.c_str(), O_PATH | O_CLOEXEC | (trusted ? 0 : O_NOFOLLOW)));
        if (!fd.valid()) return missingComponent(std::move(name), last, errno);
        struct stat st {};
        if (fstat(fd.get(), &st) != 0)
            return finish(Status::Failed, errno, withRest(path::appendingComponent(walked(), name)));
        if (S_ISLNK(st.st_mode)) return followLink(fd.get(), name);
        if (S_ISDIR(st.st_mode)) {
            _folders.push_back({std::move(fd), std::move(name)});
            return std::nullopt;
        }
        if (!last) return finish(Status::Failed, ENOTDIR, withRest(path::appendingComponent(walked(), name)));
        // A non-folder reached by following the final link.
        _result._stat = st;
        holdParent(name);
        return foundOrMissing(path::appendingComponent(walked(), name));
    }

    std::optional<ContainedPath> missingComponent(std::string name, bool last, int err) {
        std::string missing = withRest(path::appendingComponent(walked(), name));
        if (err != ENOENT) return finish(Status::Failed, err, missing);
        if (restClimbs()) {
            _sawMissing = true;
            _absent.push_back(std::move(name));
            return std::nullopt;
        }
        if (last) holdParent(name);
        if (!_sawMissing) {
            _result._existing = ScopedDescriptor(duplicate(current()));
            _result._missing.push_back(name);
            for (const auto &c : _pending)
                if (c != ".") _result._missing.push_back(c);
        }
        return finish(Status::Missing, ENOENT, missing);
    }

    // A link's target stays inside or the walk ends as Escapes: a relative target continues from
    // the link's folder, an absolute one from the root.
    std::optional<ContainedPath> followLink(int link, const std::string &name) {
        if (++_links > kMaxLinks)
            return finish(Status::Failed, ELOOP, withRest(path::appendingComponent(walked(), name)));
        auto text = readLinkAt(link);
        if (!text) return finish(Status::Failed, errno, withRest(path::appendingComponent(walked(), name)));
        std::vector<std::string> replacement;
        if (!text->empty() && text->front() == '/') {
            std::string absolute = path::normalized(*text);
            if (!path::isAtOrUnder(absolute, _root)) return finish(Status::Escapes, EXDEV, _itemPath);
            _folders.clear();
            replacement = relativeComponents(std::string_view(absolute).substr(_root.size()));
        } else {
            replacement = relativeComponents(*text);
        }
        _pending.insert(_pending.begin(), replacement.begin(), replacement.end());
        return std::nullopt;
    }

    // The walk ended below a missing folder that it walked through for a later "..".
    ContainedPath endBelowMissing() {
        std::string p = walked();
        for (const auto &c : _absent)
            p = path::appendingComponent(p, c);
        if (_absent.size() == 1) holdParent(_absent.front());
        _result._existing = ScopedDescriptor(duplicate(current()));
        _result._missing = _absent;
        return finish(Status::Missing, ENOENT, std::move(p));
    }

    // The walk ended on a folder: the root itself, or the folder that the last component (or a
    // link in it, or "." and "..") named.
    ContainedPath endOnFolder() {
        struct stat st {};
        if (fstat(current(), &st) != 0) return finish(Status::Failed, errno, walked());
        _result._stat = st;
        if (_folders.empty()) {
            _result._root = ScopedDescriptor(duplicate(_rootfd));
        } else {
            _result._name = _folders.back().name;
            _result._parent = ScopedDescriptor(
                duplicate(_folders.size() >= 2 ? _folders[_folders.size() - 2].fd.get() : _rootfd));
        }
        return foundOrMissing(walked());
    }

    const int _rootfd;
    const std::string _root;
    const std::string &_itemPath;
    const bool _followFinal;
    const std::string _trustedName; // the data directory's own entry, followed like the kernel would
    ContainedPath _result;
    std::vector<Folder> _folders; // the folders walked below the root, outermost first
    std::deque<std::string> _pending;
    // Names below the last folder that exists, walked through because a later ".." steps back out
    // of them (as creating the path with its parents would make them), so that the path handed
    // back never holds a ".." or a link for the kernel to follow later.
    std::vector<std::string> _absent;
    bool _sawMissing = false;
    int _links = 0;
};

bool ContainedPath::resolvePlain(int rootDescriptor, std::string_view relative, std::string &target,
                                 bool followFinal, ContainedPath &result) {
    // The item's folder below the root ("." for an item directly in it) and the item's name; a
    // normalized path has no empty or "." component, only ".." needs the walk.
    const size_t slash = relative.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? "." : relative.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    for (size_t at = relative.find(".."); at != std::string_view::npos; at = relative.find("..", at + 1))
        if ((at == 0 || relative[at - 1] == '/') && (at + 2 == relative.size() || relative[at + 2] == '/'))
            return false;
    char folderText[PATH_MAX];
    if (folder.size() >= sizeof folderText) return false;
    folder.copy(folderText, folder.size());
    folderText[folder.size()] = '\0';

    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    ScopedDescriptor parent(
        static_cast<int>(syscall(SYS_openat2, rootDescriptor, folderText, &how, sizeof how)));
    if (!parent.valid()) return false;
    // The name ends `target`, so it is NUL-terminated there.
    const char *nameText = target.c_str() + (target.size() - name.size());
    struct stat st {};
    if (fstatat(parent.get(), nameText, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (followFinal && S_ISLNK(st.st_mode)) return false;
        result._status = Status::Found;
        result._stat = st;
    } else if (errno != ENOENT) {
        result._status = Status::Failed;
        result._error = errno;
        result._path = std::move(target);
        return true;
    } else {
        result._status = Status::Missing;
        result._error = ENOENT;
        result._existingIsParent = true;
        result._missing.emplace_back(name);
    }
    result._parent = std::move(parent);
    result._name = name;
    result._path = std::move(target);
    return true;
}

ContainedPath ContainedPath::resolve(int rootDescriptor, const std::string &rootPath,
                                     const std::string &itemPath, FinalLink finalLink,
                                     std::optional<std::string_view> dataPath) {
    const bool followFinal = finalLink == FinalLink::Followed;
    std::string rootCopy;
    const std::string_view root =
        path::isNormalized(rootPath) ? std::string_view(rootPath) : (rootCopy = path::normalized(rootPath));
    std::string target = path::normalized(itemPath);
    if (root.empty() || root.front() != '/' || !path::isAtOrUnder(target, root) ||
        target.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
        ContainedPath refused;
        refused._status = Status::Failed;
        refused._error = EINVAL;
        refused._path = itemPath;
        return refused;
    }
    const std::string_view relative =
        target.size() == root.size() ? std::string_view()
                                     : std::string_view(target).substr(root == "/" ? 1 : root.size() + 1);
    // The data directory may itself be a link: the plain resolution refuses it and the walk follows it.
    if (!relative.empty()) {
        ContainedPath found;
        if (resolvePlain(rootDescriptor, relative, target, followFinal, found)) return found;
    }
    std::string trustedName;
    if (dataPath && path::deletingLastComponent(path::normalized(*dataPath)) == root)
        trustedName = path::lastComponent(*dataPath);
    const auto parts = relativeComponents(relative);
    Walk walk(rootDescriptor, std::string(root), itemPath, followFinal, std::move(trustedName));
    return walk.walk(parts);
}

} // namespace orl
