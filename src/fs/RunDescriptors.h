// RunDescriptors: what one run over a container holds open for its operations - the container
// directory's descriptor, the folders its moves keep, the folder the archive takes items from,
// and the parsed user-dirs.dirs of its standard-directory lookups. A ContainerRun owns one and lends it to
// the container file manager its writes go through; a container file manager used outside any run keeps one
// of its own. Library-internal.
//
// Thread-safety: used by one thread at a time, like the run that owns it.
#pragma once

#include "fs/ContainerDirectory.h"
#include "hostfs/StandardDirectories.h"
#include "platform/ScopedDescriptor.h"

#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace orl {

class RunDescriptors {
  public:
    RunDescriptors();
    ~RunDescriptors();
    RunDescriptors(const RunDescriptors &) = delete;
    RunDescriptors &operator=(const RunDescriptors &) = delete;

    // An O_PATH descriptor of the container directory `path`, opened by its path on first use and
    // kept: the directory is the user's, not the application's, and a run works on the one folder
    // it started in. Asked for another path, the old one is closed and the new one opened. -1 with
    // errno set when it cannot be opened; a failure is not kept (a repair may make the next try
    // succeed).
    int containerDirectory(const std::string &path);
    // Makes `directory` (the container directory `path`, open already and shared) the one
    // containerDirectory(path) gives.
    void useContainerDirectory(const std::string &path, ContainerDirectoryRef directory);

    // A folder kept for a path: its descriptor and the device and inode it was opened on.
    struct KeptFolder {
        std::string path;
        ScopedDescriptor folder;
        dev_t device = 0;
        ino_t inode = 0;
    };
    // The folder kept for exactly `path` (which then becomes the newest), or null.
    const KeptFolder *keptFolder(const std::string &path);
    // Keeps `folder`, opened on the folder whose status is `status`, for `path` and returns its
    // descriptor; at most a few folders are kept, the one asked for least recently is closed
    // first.
    int keepFolder(const std::string &path, ScopedDescriptor folder, const struct stat &status);
    // Closes the folder kept for `path`, if any.
    void dropKeptFolder(const std::string &path);
    // Closes the kept folders; the next keepFolder finds its folder afresh. Does nothing to them
    // while the folders are held (see HoldKeptFolders). Drops the archive's source folder (below)
    // in either case.
    void forgetKeptFolders();

    // The folder the archive (backupFile) took its last item from in this run: the folder's path as
    // the item's path named it and its descriptor, found beneath the container directory. The
    // archive resolves a source folder once a run and then renames item after item relative to
    // that descriptor. So that it never takes an item from a folder that the run itself has moved
    // or replaced since, every operation of a file manager working from these descriptors drops
    // it (they all call forgetKeptFolders, held or not), and so do the start and the end of a run
    // whose file manager works without them (ContainerRun). The archive takes it out while its own
    // move runs and puts it back after: moving an item out of a folder leaves the folder where it is.
    struct ArchiveSource {
        std::string path;
        ScopedDescriptor folder;
    };
    ArchiveSource &archiveSource() { return _archiveSource; }
    void forgetArchiveSource();

    // While one lives, forgetKeptFolders does nothing: a move between two kept folders does not
    // drop them.
    class HoldKeptFolders {
      public:
        explicit HoldKeptFolders(RunDescriptors &descriptors)
            : _descriptors(descriptors), _was(std::exchange(descriptors._held, true)) {}
        ~HoldKeptFolders() { _descriptors._held = _was; }
        HoldKeptFolders(const HoldKeptFolders &) = delete;
        HoldKeptFolders &operator=(const HoldKeptFolders &) = delete;

      private:
        RunDescriptors &_descriptors;
        bool _was;
    };

    // The user-dirs.dirs of this run's lookups, read on the first lookup that needs it.
    UserDirsCache &userDirs() { return _userDirs; }

  private:
    ScopedDescriptor _containerDirectory;
    ContainerDirectoryRef _sharedContainerDirectory; // in place of _containerDirectory when given
    std::string _containerDirectoryPath;
    // Least recently asked for first.
    std::vector<KeptFolder> _keptFolders;
    bool _held = false;
    ArchiveSource _archiveSource;
    UserDirsCache _userDirs;
};

} // namespace orl
