// RunDescriptors: what one run over a container holds open for its operations - the container
// directory's descriptor, the folders its moves keep, and the parsed user-dirs.dirs of its
// standard-directory lookups. A ContainerRun owns one and lends it to the container file manager
// its writes go through; a container file manager used outside any run keeps one of its own.
// Library-internal.
//
// Thread-safety: used by one thread at a time, like the run that owns it.
#pragma once

#include "hostfs/StandardDirectories.h"
#include "platform/ScopedDescriptor.h"

#include <memory>
#include <string>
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

    // The descriptor kept for exactly `path` (which then becomes the newest), or -1.
    int keptFolder(const std::string &path);
    // Keeps `folder` for `path` and returns its descriptor; at most a few folders are kept, the
    // one asked for least recently is closed first.
    int keepFolder(const std::string &path, ScopedDescriptor folder);
    // Closes the kept folders; the next keepFolder finds its folder afresh. Does nothing while the
    // folders are held (see HoldKeptFolders).
    void forgetKeptFolders();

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
    std::string _containerDirectoryPath;
    // The path as asked for and the descriptor, least recently asked for first.
    std::vector<std::pair<std::string, ScopedDescriptor>> _keptFolders;
    bool _held = false;
    UserDirsCache _userDirs;
};

} // namespace orl
