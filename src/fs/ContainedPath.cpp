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
                                     bool followFinal, const std::optional<std::string> &dataPath) {
    ScopedDescriptor rootfd(open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd.valid()) {
        ContainedPath failed;
        failed._status = Status::Failed;
        failed._error = errno;
        failed._path = itemPath;
        return failed;
    }
    return resolve(rootfd.get(), rootPath, itemPath, followFinal, dataPath);
}

ContainedPath ContainedPath::resolve(int rootDescriptor, const std::string &rootPath,
                                     const std::string &itemPath, bool followFinal,
                                     const std::optional<std::string> &dataPath) {
    ContainedPath result;
    const std::string root = path::normalized(rootPath);
    const std::string target = path::normalized(itemPath);
    auto finish = [&](Status status, int err, std::string path) -> ContainedPath {
        result._status = status;
        result._error = err;
        result._path = std::move(path);
        return std::move(result);
    };
    if (root.empty() || root.front() != '/' || !path::isAtOrUnder(target, root) ||
        target.find('\0') != std::string::npos || root.find('\0') != std::string::npos)
        return finish(Status::Failed, EINVAL, itemPath);

    struct RootRef {
        int fd;
        int get() const { return fd; }
    } rootfd{rootDescriptor};

    // The common case first: no link and no ".." on the way to the item's folder. The kernel
    // resolves the folder in one call beneath the root and refuses any link; anything else (a
    // link, a missing folder, an old kernel) takes the walk below.
    const auto parts = relativeComponents(std::string_view(target).substr(root.size()));
    bool plain = !parts.empty();
    for (const auto &part : parts)
        plain = plain && part != "..";
    if (plain) {
        std::string folder = ".";
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            folder = path::appendingComponent(folder, parts[i]);
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        ScopedDescriptor parent(
            static_cast<int>(syscall(SYS_openat2, rootfd.get(), folder.c_str(), &how, sizeof how)));
        if (parent.valid()) {
            struct stat st {};
            const std::string &name = parts.back();
            if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!(followFinal && S_ISLNK(st.st_mode))) {
                    result._stat = st;
                    result._parent = std::move(parent);
                    result._name = name;
                    return finish(Status::Found, 0, target);
                }
            } else if (errno == ENOENT) {
                result._existing = ScopedDescriptor(duplicate(parent.get()));
                result._missing = {name};
                result._parent = std::move(parent);
                result._name = name;
                return finish(Status::Missing, ENOENT, target);
            } else {
                return finish(Status::Failed, errno, target);
            }
        }
    }

    // The data directory's own entry, followed like the kernel would.
    std::string trustedName;
    if (dataPath && path::deletingLastComponent(path::normalized(*dataPath)) == root)
        trustedName = path::lastComponent(*dataPath);

    struct Folder {
        ScopedDescriptor fd;
        std::string name;
    };
    std::vector<Folder> folders; // the folders walked below the root, outermost first
    auto current = [&] { return folders.empty() ? rootfd.get() : folders.back().fd.get(); };
    auto walked = [&] {
        std::string p = root;
        for (const auto &f : folders)
            p = path::appendingComponent(p, f.name);
        return p;
    };
    std::deque<std::string> pending(parts.begin(), parts.end());
    auto withRest = [&](std::string p) {
        for (const auto &c : pending)
            p = path::appendingComponent(p, c);
        return p;
    };

    // A missing folder that a later ".." steps back out of: the walk goes on as if the folder
    // existed (as creating the path with its parents would make it), so that the path handed back
    // never holds a ".." or a link for the kernel to follow later. `absent` holds the names below
    // the last folder that exists; the item stays Missing even when the walk comes back to
    // existing folders, because the path as given does not exist.
    std::vector<std::string> absent;
    bool sawMissing = false;
    auto restClimbs = [&] {
        for (const auto &c : pending)
            if (c == "..") return true;
        return false;
    };
    auto foundOrMissing = [&](std::string p) {
        return sawMissing ? finish(Status::Missing, ENOENT, std::move(p))
                          : finish(Status::Found, 0, std::move(p));
    };

    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        if (name == ".") continue;
        if (!absent.empty()) {
            if (name == "..")
                absent.pop_back();
            else
                absent.push_back(std::move(name));
            continue;
        }
        if (name == "..") {
            if (folders.empty()) return finish(Status::Escapes, EXDEV, itemPath);
            folders.pop_back();
            continue;
        }

        if (last && !followFinal) {
            struct stat st {};
            if (fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int err = errno;
                if (err != ENOENT)
                    return finish(Status::Failed, err, path::appendingComponent(walked(), name));
                if (!sawMissing) {
                    result._existing = ScopedDescriptor(duplicate(current()));
                    result._missing = {name};
                }
                result._parent = ScopedDescriptor(duplicate(current()));
                result._name = name;
                return finish(Status::Missing, ENOENT, path::appendingComponent(walked(), name));
            }
            result._stat = st;
            result._parent = ScopedDescriptor(duplicate(current()));
            result._name = name;
            return foundOrMissing(path::appendingComponent(walked(), name));
        }

        const bool trusted =
            folders.empty() && (!last || followFinal) && !trustedName.empty() && name == trustedName;
        ScopedDescriptor fd(openat(current(), name.c_str(), O_PATH | O_CLOEXEC | (trusted ? 0 : O_NOFOLLOW)));
        if (!fd.valid()) {
            int err = errno;
            std::string missing = withRest(path::appendingComponent(walked(), name));
            if (err != ENOENT) return finish(Status::Failed, err, missing);
            if (restClimbs()) {
                sawMissing = true;
                absent.push_back(std::move(name));
                continue;
            }
            if (last) {
                result._parent = ScopedDescriptor(duplicate(current()));
                result._name = name;
            }
            if (!sawMissing) {
                result._existing = ScopedDescriptor(duplicate(current()));
                result._missing.push_back(name);
                for (const auto &c : pending)
                    if (c != ".") result._missing.push_back(c);
            }
            return finish(Status::Missing, ENOENT, missing);
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0)
            return finish(Status::Failed, errno, withRest(path::appendingComponent(walked(), name)));

        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks)
                return finish(Status::Failed, ELOOP, withRest(path::appendingComponent(walked(), name)));
            auto text = readLinkAt(fd.get());
            if (!text)
                return finish(Status::Failed, errno, withRest(path::appendingComponent(walked(), name)));
            std::vector<std::string> replacement;
            if (!text->empty() && text->front() == '/') {
                std::string absolute = path::normalized(*text);
                if (!path::isAtOrUnder(absolute, root)) return finish(Status::Escapes, EXDEV, itemPath);
                folders.clear();
                replacement = relativeComponents(std::string_view(absolute).substr(root.size()));
            } else {
                replacement = relativeComponents(*text);
            }
            pending.insert(pending.begin(), replacement.begin(), replacement.end());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            folders.push_back({std::move(fd), name});
            continue;
        }
        if (!last) return finish(Status::Failed, ENOTDIR, withRest(path::appendingComponent(walked(), name)));
        // A non-folder reached by following the final link.
        result._stat = st;
        result._parent = ScopedDescriptor(duplicate(current()));
        result._name = name;
        return foundOrMissing(path::appendingComponent(walked(), name));
    }

    if (!absent.empty()) {
        std::string p = walked();
        for (const auto &c : absent)
            p = path::appendingComponent(p, c);
        if (absent.size() == 1) {
            result._parent = ScopedDescriptor(duplicate(current()));
            result._name = absent.front();
        }
        result._existing = ScopedDescriptor(duplicate(current()));
        result._missing = absent;
        return finish(Status::Missing, ENOENT, std::move(p));
    }

    // The walk ended on a folder: the root itself, or the folder that the last component (or
    // a link in it, or "." and "..") named.
    struct stat st {};
    if (fstat(current(), &st) != 0) return finish(Status::Failed, errno, walked());
    result._stat = st;
    if (folders.empty()) result._root = ScopedDescriptor(duplicate(rootfd.get()));
    if (!folders.empty()) {
        result._name = folders.back().name;
        result._parent = ScopedDescriptor(
            duplicate(folders.size() >= 2 ? folders[folders.size() - 2].fd.get() : rootfd.get()));
    }
    return foundOrMissing(walked());
}

} // namespace orl
