// ContainerRun: one operation that writes a container - its creation, an upgrade pass, the
// migration, a save, an action's performWithContainer, the unshare action - and what that
// operation holds while it runs. Library-internal; the helpers that act for the operation
// (makedir, the actions' transfers, confined writes and saves, backup exclusion, the archive)
// take the run instead of a container and a file manager.
//
// A run names its container and the file manager its writes go through, and owns the
// RunDescriptors of the operation: the container directory's descriptor (opened once, on first
// use), the folders its moves keep, the user-dirs cache of its lookups. It lends them to that file
// manager when it is a container file manager bound to the same container, which then works from
// them instead of opening the container directory again; any other file manager takes no loan,
// and the helpers then resolve paths inside the container themselves (fileManagerConfines()).
//
// Runs nest: a run made while another run of the same container object is under way (an action
// of an upgrade pass, the save that ends a pass, the archiving an action asks for) joins it. It
// shares the outermost run's descriptors, so one creation opens its container directory once, and
// lends them to its own file manager only when no enclosing run already lent them to that one.
// The container object knows its innermost run; a run ends (and gives back its loan) when it goes
// out of scope, in the reverse order of making. A run whose file manager works without the
// descriptors drops the archive's source folder when it starts and when it ends (see
// RunDescriptors::archiveSource): the changes it makes are not seen there.
//
// Thread-safety: a run belongs to the thread of its operation; a writable container is used by
// one thread at a time.
#pragma once

#include <orl/HostError.h>
#include <orl/HostFileManager.h>

#include "fs/ContainerLock.h"
#include "fs/RunDescriptors.h"

#include <cstdint>
#include <memory>
#include <string>

class ORLMutableContainer;

namespace orl {

class ContainerRun {
  public:
    // Starts a run of an operation on `container` whose file operations go through `fileManager`,
    // or joins the run that is under way on `container`. Both must outlive the run.
    ContainerRun(ORLMutableContainer &container, HostFileManager &fileManager);
    ~ContainerRun();
    ContainerRun(const ContainerRun &) = delete;
    ContainerRun &operator=(const ContainerRun &) = delete;

    ORLMutableContainer &container() const { return _container; }
    HostFileManager &fileManager() const { return _fileManager; }
    // Whether the file manager resolves the paths inside the container directory beneath it by
    // itself (a container file manager bound to this container, working from the run's
    // descriptors): the helpers then hand it paths as they are.
    bool fileManagerConfines() const { return _confines; }
    // Whether this run joined one under way (an action's, a script's): the operation goes on after it.
    bool joinedAnother() const { return _enclosing != nullptr; }

    // The container directory's descriptor (O_PATH), shared by every run that joins this one:
    // opened on first use and kept, -1 with errno set when it cannot be opened (not kept).
    int containerDirectory();
    // `path`, strictly inside the container directory, opened beneath the run's descriptor of it
    // by the kernel: openat2 with `flags` and RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, plus
    // `resolve` (RESOLVE_NO_SYMLINKS to allow no link on the way). Invalid, errno set, when `path`
    // is not strictly inside, the container directory cannot be opened, or the kernel refuses.
    ScopedDescriptor openBeneath(const std::string &path, int flags, uint64_t resolve = 0);

    // Folders kept open for the run. The moves of a migration mostly go between the same two
    // folders; a move finds each folder once with keepFolder and then moves item after item
    // between the two descriptors with moveKeepingFolders.
    //
    // keepFolder: an O_PATH descriptor of the folder at `path`, found the first time and then kept
    // (at most a few folders, the least recently asked for closed first). A folder strictly
    // inside the container directory is found by the walk beneath the run's container directory
    // (a link on the way or in the last component that stays inside is followed as the walk
    // follows it, the data directory's own entry as the kernel would); any other folder is opened
    // by its path. -1 on failure, with POSIX EXDEV "path "<path>" leads out of the container
    // through a symbolic link" when a link leads out, else the errno of the lookup ("cannot open
    // the folder"); a failure is not kept.
    //
    // A kept folder follows its path: before it is handed out again (keptFolder, and keepFolder
    // for a folder kept already) the kernel resolves the path once more - beneath the container
    // directory (openat2 RESOLVE_BENEATH) for a folder inside it, by the path elsewhere - and the
    // folder found must be the kept one (same device and inode). Otherwise the kept descriptor is
    // closed and the folder is found afresh, so a move acts on the folder its path names at that
    // moment, as a move by path would: a folder renamed away is not followed, one that took its
    // place is used, and a link out that took its place is refused by the walk (EXDEV). A
    // descriptor that is handed out names that folder while the caller uses it, even if its path
    // is swapped for a link meanwhile. Every operation of a container file manager working from
    // the run's descriptors that changes the tree also forgets the kept folders; only
    // moveKeepingFolders keeps them.
    int keepFolder(const std::string &path, ErrorRef *error = nullptr);
    // The descriptor kept for exactly `path` while `path` still names that folder, or -1 (nothing
    // is opened; a kept folder that the path no longer names is closed).
    int keptFolder(const std::string &path);
    // The file manager's moveItemAt (never replacing, with its repair and retry, and its errors)
    // between items whose folders come from keepFolder: the kept folders stay kept.
    bool moveKeepingFolders(const ItemAt &src, const ItemAt &dst, ErrorRef *error = nullptr);
    // Closes the kept folders now; the next keepFolder finds its folder afresh.
    void forgetKeptFolders();

    // One writer at a time: the outermost run takes the container's lock (ContainerLock) when it
    // starts, if the container directory exists, and holds it until it ends; a run that joins
    // it shares it. lock() says whether the operation may go on: true when the run holds the
    // lock (taken now, the directory made first, when `create` and it was missing at the start),
    // true without a lock when the directory does not exist and `create` is false (there is
    // nothing to serialize yet); false with ContainerLock's error otherwise (ETIMEDOUT after
    // waiting for another process).
    bool lock(ErrorRef *error, bool create = false);
    // Whether the run (or the run it joined) holds the container's lock: the container directory
    // existed when it was taken and the run's descriptor of it serves from then on.
    bool holdsLock() const { return _outermost->_lock != nullptr; }
    // True the first time a save of this run (or of any run that joined the same outermost run)
    // asks: the stale temporary files of a save that died are looked for once a run, since under
    // the lock held throughout nothing else makes one.
    bool firstStaleSaveSweep() {
        const bool first = !_outermost->_staleSwept;
        _outermost->_staleSwept = _outermost->_lock != nullptr;
        return first;
    }

    // The descriptors the run owns (the outermost run's, for a run that joined one).
    RunDescriptors &descriptors() { return _outermost->_descriptors; }

  private:
    // A path as keepFolder takes it: without trailing slashes, normalized, and whether it lies
    // strictly inside the container directory `root` (normalized).
    struct Place {
        std::string path, root, normal;
        bool inside = false;
    };
    Place placeOf(const std::string &path) const;
    bool stillNames(const std::string &path, const RunDescriptors::KeptFolder &kept);

    ORLMutableContainer &_container;
    HostFileManager &_fileManager;
    ContainerRun *_enclosing;             // the run this one joined (the container's run before it), or null
    ContainerRun *_outermost;             // the run whose descriptors serve, this one when it joined none
    bool _confines = false;               // the file manager works from the run's descriptors
    bool _lent = false;                   // this run lent them, and gives them back when it ends
    RunDescriptors _descriptors;          // used when this run is the outermost
    std::unique_ptr<ContainerLock> _lock; // the outermost run's hold of the container's lock
    ErrorRef _lockError;                  // why the outermost run holds none
    bool _staleSwept = false;             // a save under the outermost run's lock swept stale files
};

} // namespace orl
