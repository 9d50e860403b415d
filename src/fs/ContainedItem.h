// ContainedItem: the steps shared by the writers that act inside a container on descriptors the
// kernel resolved (the container file manager, folder creation, the archive and its restore).
// Library-internal.
//
// Thread-safety: reentrant; no shared state.
#pragma once

#include <orl/HostError.h>
#include <orl/HostFileManager.h>

#include "fs/ContainedPath.h"
#include "hostfs/HostErrorMapping.h"
#include "platform/ScopedDescriptor.h"

#include <string>
#include <vector>

namespace orl {

// Makes the folders `names`, each inside the one before, starting in the folder open as `folder`
// (whose path is `folderPath`, for error texts), through `fileManager.createDirectoryAt` with
// `mode`: each new folder is opened from its parent's descriptor right after mkdirat, never by
// name from the top. A folder that appears meanwhile (EEXIST) is opened the same way and used
// when it is a folder. On success `deepest` (when given) holds a descriptor of the last one. On
// failure the file manager's error (516 when a non-folder stands in the way; ELOOP or ENOTDIR
// underneath when a name was swapped for a link); the folders made before it stay.
bool createFoldersAt(HostFileManager &fileManager, int folder, const std::string &folderPath,
                     const std::vector<std::string> &names, mode_t mode, ScopedDescriptor *deepest,
                     ErrorRef *error);

// The error for an item that a containment walk could not reach, as the path form of the
// operation would report it: host code for the walk's errno (ENOENT: 4 or 260 by `access`),
// description "<what>", file path `path`. EXDEV (a link leading out) is reported by the caller with
// setLeadsOutOfContainerError instead. Returns false.
bool setWalkError(const ContainedPath &place, HostAccess access, const std::string &path,
                  const std::string &what, ErrorRef *error);

} // namespace orl
