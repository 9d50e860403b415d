// makedir: makes sure that a folder exists at a path of a writable container, for the container
// actions that are about to place an item there. Library-internal.
//
// Thread-safety: reentrant; it takes no lock and runs on its caller's thread (normally the
// container's serial queue). The attributes of new folders are built once per process.
#pragma once

#include <orl/HostError.h>

#include <string>

namespace orl {

class ContainerRun;

// What makedir does with a symbolic link that stands where a folder must be: follow it (and make
// the folder where it leads), or replace it like any other non-folder.
enum class MakedirLinks { Follow, Replace };

// Makes sure a folder exists at `path` of the run's container, working through the run's file
// manager. Up to N tries, N being
// sysconf(_SC_SYMLOOP_MAX) or 40 when the system gives no limit; each try looks at the path
// without following a final link and then:
//  - creates a missing folder with its missing parents (mode 0700);
//  - with MakedirLinks::Follow, replaces the path by the link's target (a relative target is taken from
//    the link's folder) and tries again;
//  - succeeds on a folder;
//  - succeeds, changing nothing, when something else stands there outside the data directory
//    (a plain prefix test on the path);
//  - archives what stands there inside the data directory (the container's backupFile: a link is
//    removed, anything else moved into the archive) and tries again.
// A path inside the container directory is looked at beneath it, from the run's descriptor of the
// container directory: a symbolic link on it (or the target of a followed
// link) that leads out of the container fails with POSIX EXDEV, "path "<path>" leads out of the
// container through a symbolic link", before anything is created, archived or removed. Missing
// folders are made one by one with the file manager's createDirectoryAt from the descriptor of the
// deepest folder the walk found, each opened from its parent right after mkdirat, so a folder
// swapped for a link while makedir runs is never followed; a link target is read with
// destinationOfSymbolicLinkAt and taken from the link's folder as the walk found it. Other failures: the
// POSIX errno of a failed lstat (other than ENOENT), annotated with the permission diagnostics
// ("makedir()->lstat()"); the file manager's error when a folder cannot be made or a link cannot be read; the
// archive's error; and after N tries POSIX ELOOP "failed to resolve "<path>" after <N> tries". Nothing is
// rolled back.
bool makedir(const std::string &path, ContainerRun &run, MakedirLinks links, ErrorRef *error = nullptr);

// What the mkdir action needs: makedir of the parent folder of `path` (following links), then of
// `path` itself (a link there is not followed), with their results, errors and changes. For a
// path inside the container directory one walk beneath it usually answers both: a folder found
// there succeeds at once, and missing folders below the deepest existing one are made from that
// folder's descriptor (as makedir makes them). Anything else (a link or another item at the
// path, a walk that fails or leads out, a path outside the container) goes through the two
// makedir calls.
bool makedirWithParent(const std::string &path, ContainerRun &run, ErrorRef *error = nullptr);

// The path a symbolic link at `linkPath` with target text `target` leads to, resolved as a URL
// path reference against the link's folder (RFC 3986: dot segments removed, ".." never above
// "/"). The target is always taken as a path: a colon in it or a leading "//" names files, not a
// scheme or a host. The result is standardized (no doubled or trailing slash).
std::string resolveLinkTarget(const std::string &linkPath, const std::string &target);

} // namespace orl
