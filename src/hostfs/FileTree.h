// FileTree: the recursive copy and removal of file-system trees behind HostFileManager.
//
// Both walk with directory descriptors (openat, mkdirat, unlinkat, ...) and open every directory
// with O_NOFOLLOW, so a symbolic link met anywhere in the tree (including the item itself) is
// copied or removed as a link and never followed. Callers are HostFileManager (copyItem,
// removeItem and the cross-file-system move); nothing else should need them.
//
// Thread-safety: reentrant; no shared state.
#pragma once

#include <orl/HostError.h>

#include <string>

namespace orl::filetree {

// Copies `src` (not following a final link) to `dst`, which must not exist. Directories are
// copied recursively; regular files through FICLONE when the file systems allow it, else
// copy_file_range, else read/write. Kept: permission bits, owner and group when running as root,
// access and modification times to the nanosecond, extended attributes ("user." always; other
// namespaces when permitted; a destination without xattr support is not an error), symbolic links
// as links. FIFOs, sockets and device nodes are made anew with mknod. A directory is never copied
// into itself.
// On failure stores a host error (see HostErrorMapping.h: source-side failures map as Inspect,
// destination-side failures as Write; an existing `dst` is 516) and removes what it had made of
// `dst`, so no half-made copy stays behind.
bool copyItem(const std::string &src, const std::string &dst, ErrorRef *error);

// Removes `path` and, for a directory, everything below it, never following links (a link to a
// directory is removed as a link). Items that vanish during the walk are not errors; a missing
// `path` is (code 4). Stops at the first failure, with a host error for the item that could not
// be removed (Write access); what was removed until then stays removed.
bool removeItem(const std::string &path, ErrorRef *error);

// The descriptor forms: the item is `sname` in the folder open as `sdir` (and the copy `dname` in
// `ddir`), as the *at calls take them; `src`, `dst` and `path` name the items in error texts only.
// Nothing is resolved from a path again: the folders are exactly those the caller opened.
bool copyItemAt(int sdir, const char *sname, const std::string &src, int ddir, const char *dname,
                const std::string &dst, ErrorRef *error);
bool removeItemAt(int dirfd, const char *name, const std::string &path, ErrorRef *error);

} // namespace orl::filetree
