// ArchiveRoot: a container's archive root "OldData", opened from the container directory's
// descriptor without following a link, and the folders directly in it. The archive listing
// (listArchiveContents) and the archive pruning (pruneArchive) read the root through it and go on
// from its descriptor. Library-internal.
//
// Thread-safety: an object belongs to one thread at a time; opening is reentrant.
#pragma once

#include <orl/HostError.h>

#include <dirent.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orl {

class ArchiveRoot {
  public:
    // A folder directly in the root, as its listing found it (a link to a folder is none).
    struct Folder {
        std::string name;
        struct stat status;
    };

    // Opens "OldData" in the container directory open as `container` (`containerPath` names it)
    // and lists its folders. A missing root opens as one that holds nothing (descriptor -1). Absent
    // with the POSIX error ("cannot open" or "cannot list", and the root's path) otherwise.
    static std::optional<ArchiveRoot> open(int container, const std::string &containerPath, ErrorRef *error);

    // "<container path>/OldData".
    const std::string &path() const { return _path; }
    // The root's descriptor; -1 when there is no root.
    int descriptor() const { return _dir ? ::dirfd(_dir.get()) : -1; }
    // Its folders in the listing's order; "." and ".." are left out, other names are the caller's.
    const std::vector<Folder> &folders() const { return _folders; }

  private:
    ArchiveRoot() = default;
    std::string _path;
    std::unique_ptr<DIR, int (*)(DIR *)> _dir{nullptr, ::closedir};
    std::vector<Folder> _folders;
};

} // namespace orl
