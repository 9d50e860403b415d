// ORLContainerAction: one step of an upgrade or migration script, and the factories of every kind
// of step.
//
// An action names files and folders by path specifications (ORLMutableContainer::
// evaluatePathSpecification), changes them inside one writable container, and archives what it
// would destroy (ORLMutableContainer::backupFile) first. Every concrete action derives directly
// from this class; its fields are the path-specification strings exactly as given, neither evaluated
// nor checked, so an action has no mutable state and can be performed any number of times, on any
// container. Actions are shared as std::shared_ptr<const ORLContainerAction>.
//
// A new kind of action plugs in by deriving from this class and overriding description(),
// performWithContainer() and className(); it gets a factory here among the others and, when
// schema scripts may name it, a row in actionWithName's table of entry names.
// The unshare-preference action is made only by its factory: it has no entry name.
//
// Writes inside the container: a path inside the container directory that an action writes is
// resolved beneath that directory, and a symbolic link planted by the application that would lead
// the write outside the container makes the action fail with POSIX EXDEV ("path "<path>" leads out
// of the container through a symbolic link"); nothing outside the container is changed. With an
// ORLContainerFileManager bound to the container (what upgrades and migrations pass) every such
// write is made on the descriptor of the folder the kernel resolved, so a folder swapped for a
// link while the action runs cannot redirect it either. What an action takes from inside the
// container (the source of a move or copy, a contents folder and its listing) is found the same
// way with any file manager and taken from the folder's descriptor: a link on its way out of the
// container fails the action with EXDEV, and a folder swapped meanwhile cannot redirect it.
// Sources in the real home and specifications that name it ("${realhome}") are not confined; a
// copy never follows a link inside its source.
//
// Thread-safety: actions are immutable; share them freely between threads. Performing one takes
// no lock; the container and file manager passed in are used by one thread at a time.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>

#include <memory>
#include <string>
#include <vector>

class HostFileManager;
class ORLMutableContainer;
class ORLContainerAction;

// How actions are held: immutable and shared.
using ORLContainerActionRef = std::shared_ptr<const ORLContainerAction>;

class ORL_EXPORT ORLContainerAction {
  public:
    virtual ~ORLContainerAction();
    ORLContainerAction(const ORLContainerAction &) = delete;
    ORLContainerAction &operator=(const ORLContainerAction &) = delete;

    // A one-line text that names the action and its specifications as stored ("unlink "~/x"").
    // The base class returns "<undefined action>".
    virtual std::string description() const;

    // Runs the action on `container`, doing every file operation through `fileManager` (normally
    // an ORLContainerFileManager bound to the same container). True when the action did its work
    // or found nothing to do; false on failure, with the error stored in `error` when given. What
    // earlier steps did before a failure (parent folders made, items archived) stays.
    // The base class raises std::logic_error "performWithContainer:usingFileManager:error: was
    // called on the base class <className()>".
    virtual bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                                      ErrorRef *error = nullptr) const;

    // The class's name ("ORLContainerActionMove"), for messages.
    virtual std::string className() const;

    // ---- Factories ----
    // None checks its arguments: an unusable specification fails when the action is performed.
    // The two-path actions, source first: move, move the contents of, copy, copy the contents of.
    static ORLContainerActionRef actionMoveFrom(const std::string &source, const std::string &destination);
    // Moves the item at `path` into the container at the same place, with `path` taken as it is:
    // an absolute path as it is, a relative one from the home directory, never evaluated as a
    // path specification (so a name found on disk that holds "${...}" stays that name). Its description
    // is that of actionMoveFrom(path, path).
    static ORLContainerActionRef actionMoveLiteralPath(const std::string &path);
    static ORLContainerActionRef actionMoveContentsOf(const std::string &source,
                                                      const std::string &destination);
    static ORLContainerActionRef actionCopyFrom(const std::string &source, const std::string &destination);
    static ORLContainerActionRef actionCopyContentsOf(const std::string &source,
                                                      const std::string &destination);
    // Target first, link second (as in action entries); the description shows the link first.
    static ORLContainerActionRef actionSymlinkTo(const std::string &target, const std::string &link);
    // The one-path actions: unlink, mkdir, backup-exclude, stop-backup-exclude.
    static ORLContainerActionRef actionUnlink(const std::string &path);
    static ORLContainerActionRef actionMakeDirectory(const std::string &path);
    static ORLContainerActionRef actionBackupExclude(const std::string &path);
    static ORLContainerActionRef actionStopBackupExclude(const std::string &path);
    // The unshare-preference action of a preference domain (ORLContainerActionUnsharePreferenceDomain,
    // which defines this factory with its class).
    static ORLContainerActionRef actionUnsharePreferenceDomain(const std::string &domain);

    // Makes an action from an action entry of a schema script: `name` (compared after
    // lower-casing) and its `arguments`. The names are "move", "move-contents", "copy",
    // "copy-contents", "symlink" (target, link), "unlink", "mkdir", "backup-exclude" and
    // "stop-backup-exclude". A two-path action whose second argument is missing takes the first
    // for it; arguments beyond those the action takes are ignored. Null on failure, with an error
    // of kORLContainerErrorDomain, ORLContainerErrorInvalidAction, whose only user information is
    // the description "unknown action "<lower-cased name>"" or "action "<lower-cased name>" missing
    // argument". Nothing is logged.
    static ORLContainerActionRef actionWithName(const std::string &name,
                                                const std::vector<std::string> &arguments,
                                                ErrorRef *error = nullptr);

  protected:
    ORLContainerAction() = default;
};
