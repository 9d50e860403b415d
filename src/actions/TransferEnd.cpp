/*
 * Finds one end of a transfer as an open folder plus a name, by one of two routes. A path strictly
 * inside the container directory is walked beneath the caller's descriptor of it; for any other
 * path the parent folder is opened by path. find() fills either _place or the _outside pair, and
 * openItem() picks between them by whether _place is set, so it is meant to be called after find()
 * has returned Reached.
 */
#include "actions/TransferEnd.h"

#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedItem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace orl {

bool liesInsideContainer(const ORLMutableContainer &container, const std::string &path) {
    const std::string &root = container.containerPath();
    if (root.empty() || path.find('\0') != std::string::npos) return false;
    const std::string p = path::normalized(path);
    const std::string r = path::normalized(root);
    return p != r && path::isAtOrUnder(p, r);
}

TransferEnd::Outcome TransferEnd::find(const ORLMutableContainer &container, int root,
                                       const std::string &path, FinalLink finalLink, HostAccess access,
                                       const std::string &what, ErrorRef *error) {
    _path = path;
    // Results of an earlier call go first: a _place left set would make the accessors answer for
    // the old path.
    _place.reset();
    _outside.reset();
    _outsideName.clear();
    _exists = false;
    if (!liesInsideContainer(container, path)) {
        // Named on purpose outside the container: not confined.
        const std::string p = path::normalized(path);
        _outsideName = path::lastComponent(p);
        _outside =
            ScopedDescriptor(open(path::deletingLastComponent(p).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!_outside.valid()) {
            const int err = errno;
            setHostError(error, err, access, path, what);
            return err == ENOENT ? Outcome::Missing : Outcome::Unreachable;
        }
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a dangling link count as an existing item, since the link
        // itself is what gets moved or copied.
        _exists = fstatat(_outside.get(), _outsideName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        return Outcome::Reached;
    }
    // The descriptor matters only from here on, so an end outside the container is found even when
    // root is negative.
    if (root < 0) {
        setHostError(error, EBADF, access, path, what);
        return Outcome::Unreachable;
    }
    _place.emplace(
        ContainedPath::resolve(root, container.containerPath(), path, finalLink, container.dataPath()));
    switch (_place->status()) {
    case ContainedPath::Status::Escapes:
        setLeadsOutOfContainerError(container, path, error);
        return Outcome::LeadsOut;
    case ContainedPath::Status::Found:
        _exists = true;
        if (_place->parentDescriptor() >= 0) return Outcome::Reached;
        setHostError(error, EINVAL, access, path, what);
        return Outcome::Unreachable;
    case ContainedPath::Status::Missing:
        // For a/b/c, a missing c with a/b present leaves the parent open and is Reached with
        // _exists false; a missing a/b leaves no parent and is Missing.
        if (_place->parentDescriptor() >= 0) return Outcome::Reached;
        setWalkError(*_place, access, path, what, error);
        return Outcome::Missing;
    case ContainedPath::Status::Failed:
        break;
    }
    setWalkError(*_place, access, path, what, error);
    return _place->error() == ENOENT ? Outcome::Missing : Outcome::Unreachable;
}

int TransferEnd::openItem(int flags) const {
    if (_place) return _place->openItem(flags);
    return openat(_outside.get(), _outsideName.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace orl
