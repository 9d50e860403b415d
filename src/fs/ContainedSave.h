// ContainedSave: atomic, durable writes of whole files inside a container directory (its
// metadata, "Container.plist", and files that actions write below the data directory), made
// through an ORLAtomicFileHandle bound to the descriptor of the destination's folder as the
// containment walk opened it. Library-internal.
//
// Thread-safety: reentrant; the file manager is used as its own thread-safety allows.
#pragma once

#include <orl/HostError.h>
#include <orl/HostFileManager.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orl {

class ContainerRun;

// Writes `bytes` to `path`, which lies strictly inside the directory of the run's container: the
// destination's folder is resolved beneath the run's descriptor of the container directory
// (ContainedPath: a link on the way is followed only while it stays inside, the data directory's
// own entry is followed), then the temporary file is made in that folder with
// openat(O_CREAT | O_EXCL | O_NOFOLLOW), synchronized, renamed onto the final name in the same
// folder and the folder synchronized through the same descriptor. So a link planted in place of a
// folder on the way, or swapped in while the save runs, cannot redirect the save.
// Fails with POSIX EXDEV "path "<path>" leads out of the container through a symbolic link"
// (the description names the path as given) when a link leads out; with the POSIX errno of the
// container directory's opening ("cannot open the container directory") or of the walk (ENOENT for a missing
// folder), "cannot reach the folder of the file to save: <strerror>", and the path; or with the host's
// write error for the atomic handle's errno (HostErrorMapping: 640 out of space or quota, 642
// read-only volume, 512 otherwise; "could not create a temporary file to save", "could not write"
// or "could not save", the path, ": " and the system's text), the handle's own POSIX error
// ("mkstemp failed", "writeData", "fsync failed", "rename failed", "directory fsync failed")
// underneath. Nothing but the destination (and, on failure, nothing at all) changes. `fileManager` null: the
// default. `synchronizeFolder` false leaves out the folder's fsync after the rename (the file is
// still synchronized before it): for a save whose rename may be lost in a crash without harm.
bool saveFileBeneath(ContainerRun &run, const std::string &path, const std::vector<uint8_t> &bytes,
                     std::shared_ptr<HostFileManager> fileManager = nullptr, ErrorRef *error = nullptr,
                     bool synchronizeFolder = true);

// Removes the temporary files that an atomic save of `name` left in the folder `folderPath` when
// its process died between making the file and renaming it (".<name>." and six characters). Only
// a writer that holds the container's lock may call it: every such file is then stale. Returns
// how many it removed; failures are ignored (logged at debug level).
size_t removeStaleSaveFiles(const std::string &folderPath, const std::string &name);

} // namespace orl
