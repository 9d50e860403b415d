// ContainerDirectory: the container directory opened for reading, kept by a writable container
// object from one of its operations to the next, so that each operation (ContainerRun) takes the
// container's lock on it and works beneath it without opening the directory by its path again.
// Each operation first asks whether the path still names the directory kept (one stat of the
// path): a container directory that was removed, replaced or moved away since is let go and the
// one the path names now opened, as the operation would have opened it.
//
// The descriptor is shared: a lock taken on it keeps it open until the lock is released, even when
// the container object lets it go first. A child process (after fork) never uses its parent's:
// a flock on one open file would hold for both processes at once.
//
// Thread-safety: an object is immutable once made; `current` is called by the one thread that
// uses the container object at a time.
#pragma once

#include "platform/ScopedDescriptor.h"

#include <memory>
#include <string>
#include <sys/stat.h>

namespace orl {

class ContainerDirectory {
  public:
    // The directory that `path` names now: `kept` when it still names that directory, else the
    // directory opened anew (O_RDONLY | O_DIRECTORY, following links as an open by path does),
    // which then replaces `kept`. Null with errno set (ENOENT when missing) when `path` names
    // nothing that can be opened as a directory; `kept` is then let go.
    static std::shared_ptr<const ContainerDirectory> current(std::shared_ptr<const ContainerDirectory> &kept,
                                                             const std::string &path);

    int descriptor() const { return _descriptor.get(); }
    dev_t device() const { return _device; }
    ino_t inode() const { return _inode; }

  private:
    ContainerDirectory(ScopedDescriptor descriptor, const struct stat &status, unsigned forks,
                       std::string path, std::string name)
        : _descriptor(std::move(descriptor)), _device(status.st_dev), _inode(status.st_ino), _forks(forks),
          _path(std::move(path)), _name(std::move(name)) {}
    ScopedDescriptor _descriptor;
    dev_t _device;
    ino_t _inode;
    unsigned _forks;   // the process's forks when it was opened: a forked child opens its own
    std::string _path; // the path it was asked for
    std::string _name; // that path normalized, as it was opened
};

using ContainerDirectoryRef = std::shared_ptr<const ContainerDirectory>;

} // namespace orl
