// Backup exclusion: marks an item as excluded from backups, or no longer excluded. Linux has no
// backup service of its own; backup tools honour the nodump inode flag (dump, borg, restic with
// --exclude-nodump) and the extended attribute user.xdg.robots.backup = "false" (the XDG robots
// convention), so an exclusion sets both and a stop-exclusion clears both.
//
// Best effort: file systems without inode flags or user extended attributes keep whichever of the
// two they can, and only regular files and folders are marked. A symbolic link at the item is
// never followed (nothing is marked through it).
//
// Thread-safety: reentrant; every function may be called from any thread.
#pragma once

#include <orl/HostError.h>

#include <string>

namespace orl {

inline constexpr const char *kBackupExclusionAttribute = "user.xdg.robots.backup";

// Marks (`exclude` true) or unmarks the item `name` of the folder open at `folderDescriptor`
// (AT_FDCWD: `name` is a path from the working directory), looked up without following a final
// link. Returns true when both marks could be set (or cleared); false with a POSIX error otherwise:
// the lookup's errno (ENOENT for a missing item), ELOOP for a symbolic link, EOPNOTSUPP for an item
// that is neither a file nor a folder or a file system that keeps neither mark. A mark that could
// be changed stays changed.
bool setExcludedFromBackupAt(int folderDescriptor, const std::string &name, bool exclude,
                             ErrorRef *error = nullptr);

// The same for an item inside a container's data directory, which the application controls: a
// non-folder with more than one hard link may have another name outside the container, so it is
// refused (POSIX EMLINK, "not changing the backup exclusion of \"<name>\": it has more than one
// hard link") and nothing is marked or unmarked. The link count is read from the very descriptor
// the marks are then changed through.
bool setContainedItemExcludedFromBackupAt(int folderDescriptor, const std::string &name, bool exclude,
                                          ErrorRef *error = nullptr);

// Both marks on the folder open (O_RDONLY | O_DIRECTORY) as `folder`, through that descriptor
// (ioctl, fsetxattr or fremovexattr): for a caller that found the folder itself, so nothing is
// looked up again. `name` is for the error text. True when both could be changed; false with the
// POSIX error otherwise (a mark that could be changed stays changed).
bool setOpenFolderExcludedFromBackup(int folder, const std::string &name, bool exclude,
                                     ErrorRef *error = nullptr);

// The same for an absolute path, not confined to any folder. `byPath` asks for an exclusion
// recorded for the path rather than attached to the item: Linux keeps no such list, so that fails
// with EOPNOTSUPP and changes nothing.
bool setItemExcludedFromBackup(const std::string &path, bool exclude, bool byPath, ErrorRef *error = nullptr);

// Whether the item (not following a final link) carries the nodump flag or the attribute with the
// value "false". For diagnostics and tests; an item that cannot be examined is not excluded.
bool isExcludedFromBackupAt(int folderDescriptor, const std::string &name);

} // namespace orl
