// ContainedPath: where a path inside a container directory really leads, found without ever
// leaving that directory. Library-internal; the archive, folder creation and restore use it
// before they change anything inside a container, so that a symbolic link that the application
// planted in its Data directory cannot lead them outside the container.
//
// Resolution walks the path one component at a time from a descriptor of the container
// directory: each component is opened with O_NOFOLLOW relative to the directory before it, so the
// kernel never follows a link on its own. A symbolic link met on the way is read and followed by
// the walk itself when its target stays inside the container (a relative target is taken from the
// link's folder, ".." steps back along the walk; an absolute target must name a place at or under
// the container directory); a target outside, or ".." above the container directory, stops the
// walk as Escapes. The container's data directory, when it lies directly inside the container
// directory, is the one entry followed as the kernel would: it is not the application's to
// replace, and it may be a link to another volume.
//
// The result names the item by a link-free path (its folders as the walk found them, followed by
// the components that do not exist yet, with any ".." after a missing folder already taken back
// by the walk, so that no link and no ".." is left for a later call to follow) and holds a
// descriptor of the item's parent folder (and, for a missing item, of the deepest folder that
// exists), so that the caller acts with the *at calls on exactly the folder the walk checked.
// A writer never hands the link-free path back to the kernel for a path walk: the path is for
// texts and decisions, the descriptors are for acting. Because every folder on the way was opened
// from the one before it (O_NOFOLLOW, or openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), a folder
// swapped for a link after the walk passed it cannot move the result outside the container.
//
// Thread-safety: an object is used by one thread at a time; resolution itself is reentrant.
#pragma once

#include <orl/HostError.h>

#include "platform/ScopedDescriptor.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

class ORLContainer;

namespace orl {

// Whether a symbolic link in the last component of a path is followed (as stat would) or is the
// item itself (as lstat).
enum class FinalLink { NotFollowed, Followed };

class ContainedPath {
  public:
    enum class Status {
        Found,   // the item exists; itemStatus() holds its lstat
        Missing, // the item (or a folder above it) does not exist
        Escapes, // a symbolic link (or "..") on the way leads out of the container directory
        Failed,  // a component could not be examined: error() is the errno (ENOTDIR, EACCES, ELOOP, ...)
    };

    // Resolves `path`, which must be absolute and lie at or under `root` (by whole components),
    // beneath `root`. With FinalLink::Followed a symbolic link in the last component is followed
    // too (as stat would); with NotFollowed, the item is the link itself (as lstat). `dataPath`, when given
    // and directly inside `root`, is the data directory whose own entry is followed (as a folder on the way,
    // and as the item itself with `followFinal`). At most 40 links are followed (ELOOP after that). A root
    // that cannot be opened gives Failed with its errno. `dataPath` is a view, so that a caller's string is
    // not copied on every call.
    static ContainedPath resolve(const std::string &root, const std::string &path, FinalLink finalLink,
                                 std::optional<std::string_view> dataPath = std::nullopt);
    // The same from a descriptor of `root` that the caller holds open (O_PATH | O_DIRECTORY):
    // nothing is resolved by path from above the root, so the walk starts exactly in the folder
    // the caller opened.
    static ContainedPath resolve(int rootDescriptor, const std::string &root, const std::string &path,
                                 FinalLink finalLink,
                                 std::optional<std::string_view> dataPath = std::nullopt);

    Status status() const { return _status; }
    // The errno for Failed, EXDEV for Escapes, ENOENT for Missing, 0 for Found.
    int error() const { return _error; }
    // The link-free path of the item (Found, Missing); for Escapes and Failed the part walked so
    // far followed by the rest of the path.
    const std::string &path() const { return _path; }
    // The item's status (lstat, or stat with FinalLink::Followed); only meaningful for Found.
    const struct stat &itemStatus() const { return _stat; }
    // A descriptor (O_PATH) of the item's parent folder and the item's name in it, when that folder
    // exists: for Found (except the root itself, which has none) and for a Missing item whose
    // parent exists. -1 and "" otherwise.
    int parentDescriptor() const { return _parent.get(); }
    const std::string &name() const { return _name; }

    // For Missing: a descriptor (O_PATH) of the deepest folder of the path that exists, and the
    // names below it that do not (outermost first; no ".", ".." or link among them), so that a
    // caller can make them one by one from that descriptor. -1 and empty when the walk cannot
    // tell them (a ".." climbed back into folders that exist).
    int existingFolderDescriptor() const { return _existingIsParent ? _parent.get() : _existing.get(); }
    const std::vector<std::string> &missingNames() const { return _missing; }

    // Opens the item itself from its parent folder with `flags` | O_NOFOLLOW | O_CLOEXEC: the
    // descriptor, or -1 with errno set (ELOOP or ENOTDIR when the name was swapped for a link).
    // The root itself (no parent) is reopened from the root's descriptor.
    int openItem(int flags) const;

    // Removes the item itself, which must not be a folder (never a link's target), from the
    // parent folder the walk checked (unlinkat). Returns 0 or the errno; ENOENT without a parent.
    int unlinkItem() const;

    ContainedPath(ContainedPath &&) noexcept = default;
    ContainedPath &operator=(ContainedPath &&) noexcept = default;

  private:
    class Walk;
    ContainedPath() = default;
    // The common case, without the walk: no link and no ".." on the way to the item's folder,
    // which the kernel then resolves in one call. `relative` is `target` (normalized) below the
    // root. Fills `result` (a fresh object) and returns true; false, with `target` and `result`
    // untouched, when the walk must decide.
    static bool resolvePlain(int rootDescriptor, std::string_view relative, std::string &target,
                             bool followFinal, ContainedPath &result);

    Status _status = Status::Failed;
    int _error = 0;
    std::string _path;
    struct stat _stat {};
    ScopedDescriptor _parent;
    std::string _name;
    ScopedDescriptor _existing;
    bool _existingIsParent = false; // the deepest existing folder is the parent: _parent serves both
    std::vector<std::string> _missing;
    ScopedDescriptor _root; // a duplicate of the root's descriptor, for openItem on the root
};

// The error of a write refused because a symbolic link on `path` leads out of `container`: the
// POSIX domain, EXDEV, "path "<path in the container's sanitized form>" leads out of the container
// through a symbolic link", made through the container's setError (logged at debug level). Stored
// in `error` when given; returns false.
bool setLeadsOutOfContainerError(const ORLContainer &container, const std::string &path, ErrorRef *error);

} // namespace orl
