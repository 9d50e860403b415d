// Permission repair and the retry protocol of the container file manager. Library-internal.
//
// Thread-safety: reentrant; they act directly on the file system without locks.
#pragma once

#include <orl/HostError.h>

#include "platform/FunctionRef.h"

#include <optional>
#include <string>

namespace orl {

// restorePermissions, with repairs of paths at or under `root` resolved beneath `root` (a
// symbolic link or ".." that would lead out of it stops the repair). Paths elsewhere are repaired
// unconfined, never following a final symbolic link.
bool restorePermissionsBeneath(const std::string &path, const std::optional<std::string> &root);

// Runs `operation` with a local error slot; when it fails with a permission error and automatic
// repair is on, repairs `repairPath` (confined to `root` when given, as restorePermissionsBeneath)
// and, if the repair changed something, runs it once more. The last attempt's error goes to
// `error` when given. Returns the last attempt's result.
bool retryOnPermissionsError(const std::string &repairPath, ErrorRef *error,
                             FunctionRef<bool(ErrorRef *)> operation, const std::string *root = nullptr);

// The immutable (0x2) and append-only (0x4) bits of the flag word that repairs report, and the
// mapping from inode flags.
inline constexpr unsigned kUserImmutableFlag = 0x2;
inline constexpr unsigned kUserAppendFlag = 0x4;
inline constexpr unsigned kUserNoDumpFlag = 0x1;
unsigned flagWordFromInodeFlags(int inodeFlags);

} // namespace orl
