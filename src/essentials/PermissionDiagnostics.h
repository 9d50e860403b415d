// Building blocks of the permission diagnostic report: the component walk, inode lookups, and the
// textual forms of inode flags and file-system types (the displayed form of a path is
// orl::sanitizedPath in hostfs/SanitizedPath.h). Library-internal.
//
// Thread-safety: reentrant; they read the file system and touch only their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orl {

// Appends the component lines of `path` (the path itself, then each parent up to but not including
// "/") to `lines`. Never fails: a component that cannot be examined gives an "lstat() errno" line.
void getPermissionsBacktrace(const std::optional<std::string> &homeDirectory,
                             const std::optional<std::string> &containerPath, const std::string &path,
                             std::vector<std::string> &lines);

// The inode number of `path` (following links), or 0 when it cannot be read.
uint64_t inodeOfPath(const std::optional<std::string> &path);

// The textual form of inode flags, by their long names joined with "," ("Immutable,No_Dump"); empty
// when none is set. `attributes` holds statx attribute bits.
std::string inodeFlagsToString(uint64_t attributes);

// The file-system type name for a statfs magic number ("ext4", "tmpfs", ...), or "0x<hex>".
std::string fileSystemTypeName(int64_t magic);

} // namespace orl
