// TransferEnd: one end of a move or copy whose source lies inside the container (the item taken,
// or its new place), found as an open folder and a name in it so that the file manager's
// descriptor forms act on exactly what was checked. Library-internal, for Transfer.cpp.
//
// A path strictly inside the container directory is resolved beneath that directory (the walk of
// ContainedPath from one descriptor of the directory): a symbolic link on the way that stays
// inside is taken as the walk takes it, one that leads out refuses the end with POSIX EXDEV "path
// "<sanitized>" leads out of the container through a symbolic link", and the item itself is never
// followed unless asked. Any other path (the real home, named on purpose) has its folder opened by
// its path, as the host file manager would.
//
// Thread-safety: an object is used by one thread at a time.
#pragma once

#include <orl/HostError.h>
#include <orl/HostFileManager.h>

#include "fs/ContainedPath.h"
#include "hostfs/HostErrorMapping.h"
#include "platform/ScopedDescriptor.h"

#include <optional>
#include <string>

class ORLMutableContainer;

namespace orl {

// Whether `path` (normalized) lies strictly inside the container directory of `container`.
bool liesInsideContainer(const ORLMutableContainer &container, const std::string &path);

class TransferEnd {
  public:
    enum class Outcome {
        Reached,     // folder() holds the item's folder; the item itself may be missing (exists())
        Missing,     // a folder on the way does not exist (error: the not-found error)
        Unreachable, // a folder on the way could not be examined (error: the walk's errno as `access`)
        LeadsOut,    // a link on the way leads out of the container (error: EXDEV)
    };

    // Finds `path`, inside the container beneath `root` (the run's descriptor of the container
    // directory). The error, for every outcome but Reached, is stored in `error` as the file
    // manager's descriptor form would report the end (`access`, `what`).
    Outcome find(const ORLMutableContainer &container, int root, const std::string &path, FinalLink finalLink,
                 HostAccess access, const std::string &what, ErrorRef *error);

    int folder() const { return _place ? _place->parentDescriptor() : _outside.get(); }
    const std::string &name() const { return _place ? _place->name() : _outsideName; }
    // The path the action names the end by (for texts and errors).
    const std::string &path() const { return _path; }
    ItemAt item() const { return ItemAt{folder(), name(), _path}; }
    // Whether the item itself was there when it was found.
    bool exists() const { return _exists; }
    // The item opened from its folder with `flags` | O_NOFOLLOW (see ContainedPath::openItem).
    int openItem(int flags) const;

  private:
    std::string _path;
    std::optional<ContainedPath> _place;
    ScopedDescriptor _outside;
    std::string _outsideName;
    bool _exists = false;
};

} // namespace orl
