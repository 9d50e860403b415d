// Giving a container back to its user: for orlctl repair --owner, run by root after something
// made root-owned items in a user's container. Every item beneath the container directory (the
// directory itself included) gets the user's uid and gid.
//
// The walk works from descriptors only: each folder is opened from its parent's descriptor with
// O_NOFOLLOW, each other item as O_PATH | O_NOFOLLOW, and the owner is changed on that descriptor
// (fchown, or fchownat with AT_EMPTY_PATH, which changes a symbolic link itself), so a link is
// never followed and an item swapped meanwhile is never reached through its name again. It stays
// on the container directory's file system, and leaves alone a regular file with more than one
// hard link (it may be another file's other name) and folders nested deeper than kMaxDepth.
//
// Thread-safety: reentrant; the caller keeps the container still (the application not running).
#pragma once

#include <orl/HostError.h>

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orlctl {

struct OwnerRepairResult {
    size_t changed = 0; // items whose owner or group was changed
    struct Skipped {
        std::string path;
        std::string reason;
    };
    std::vector<Skipped> skipped; // items left as they were, and why
    ErrorRef error;               // the first failure that stopped part of the walk, or null
};

inline constexpr size_t kMaxOwnerRepairDepth = 256;

// Gives every item beneath `containerPath` to `uid`:`gid` (see above).
OwnerRepairResult giveItemsToOwner(const std::string &containerPath, uid_t uid, gid_t gid);

} // namespace orlctl
