// ArchiveWalk: the traversal behind the archive listing (ORLContainerArchivedFile). Library-internal.
//
// Walks a container's archive root with fts(3): physical (symbolic links are never followed), no
// change of working directory, in the traversal's natural order. Every entry inside an archive
// folder (depth 2 and below) is a candidate, except directories in pre-order; a candidate whose
// path below its archive folder matches is returned with its lstat record. Unreadable
// directories, entries in error and entries whose status cannot be read are logged at debug level
// as
//   fts_read() failed on "<path>": #<errno>: <text>
// and skipped.
//
// Cost: fts without a change of directory looks every entry up by its full path, so reading the
// status of every entry costs most of the walk. Where directory link counts can be trusted (ext2/3/4,
// XFS, tmpfs, btrfs), the walk asks fts for no status (FTS_NOSTAT: fts still reads directories'
// status, and learns the other entries' kinds from the directory itself) and reads the status of
// the matches only. glibc's fts takes a directory's link count as its number of subdirectories in
// that mode, which other file systems need not honour, so everywhere else, and when the walk meets
// a directory on another device, every entry's status is read.
//
// Thread-safety: reentrant; no shared state.
#pragma once

#include "container/CaseInsensitiveMatcher.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace orl {

enum class ArchiveWalkMode {
    Automatic,       // status of the matches only where the file system allows it, as above
    StatEveryEntry,  // fts reads every entry's status
    StatMatchesOnly, // FTS_NOSTAT, whatever the file system
};

struct ArchiveMatch {
    std::string path;      // the full path
    size_t relativeOffset; // where the path below the archive folder begins in `path`
    struct stat status;    // lstat of the item, as the walk found it
};

// Appends the matches below `root` to `matches`. Returns false with the error number in
// `*errorNumber` when the traversal cannot be started or ends with an error number; `matches` then
// holds what was found before. A missing root is no failure (it is logged and the walk ends).
bool walkArchive(const std::string &root, const CaseInsensitiveMatcher &matcher, ArchiveWalkMode mode,
                 std::vector<ArchiveMatch> &matches, int *errorNumber);

// Whether glibc's fts may skip the status of entries on the file system that holds `path`: its
// directories' link counts are 2 plus their subdirectories, or 1, and its entries carry their kind.
// False when the file system cannot be examined.
bool fileSystemAllowsWalkWithoutStatus(const std::string &path);

} // namespace orl
