// The steps that every path action shares: evaluating a specification (mapped into the container
// unless it names "${realhome}"), making the parent folder, and finding the place inside the
// container where an action may write. Each works for the action's run (src/fs/ContainerRun.h):
// its container, its file manager and its descriptor of the container directory.
// Library-internal, for the action classes.
//
// Thread-safety: reentrant; a run is used by one thread at a time.
#pragma once

#include <orl/HostError.h>
#include <orl/URL.h>

#include "platform/ScopedDescriptor.h"

#include <optional>
#include <string>

namespace orl {

class ContainerRun;

// Whether an evaluated specification names a place as the application sees it, which is mapped
// into the container's data directory (a destination), or names the file system as it is (a
// source, a link's target).
enum class Rebase { IntoContainer, Never };

// Whether backup exclusion is set or cleared.
enum class BackupExclusion { Exclude, Include };

// Whether `specification` contains "${realhome}" in any case.
bool namesRealHome(const std::string &specification);

// Evaluates `specification` against the run's container (through its file manager) and, with
// Rebase::IntoContainer unless the path specification names "${realhome}", maps the result into the
// data directory (rebasedFileURL). Absent with the evaluator's error in `error` (when given).
std::optional<URL> evaluateSpecification(ContainerRun &run, const std::string &specification, Rebase rebase,
                                         ErrorRef *error);

// makedir on the parent folder of `path`, following links.
bool makeParentFolder(const std::string &path, ContainerRun &run, ErrorRef *error);

// The path by which an action hands the item `path` to the run's file manager for writing. A file
// manager that confines the container's paths itself (a container file manager bound to the
// container: it resolves them beneath the container directory and acts on the descriptors it
// found, also against a folder swapped meanwhile) gets the path as it is. For any other file
// manager, a path inside the container directory is resolved here beneath that directory and its
// link-free form handed on (a link on the way that stays inside is taken as the kernel would).
// False, with POSIX EXDEV "path "<path>" leads out of the container through a symbolic link",
// when a link on the way leads out of the container.
bool writablePath(ContainerRun &run, const std::string &path, std::string *resolved, ErrorRef *error);

// A descriptor (O_PATH) of the folder at `path`, through which an action writes the entries of
// that folder with the descriptor forms of the file manager: for a path inside the container
// directory the folder that resolution beneath that directory finds (a final link inside the
// container followed); for any other path the folder the path names. Invalid on failure, with
// POSIX EXDEV "path "<path>" leads out of the container through a symbolic link" when a link
// leads out, and the errno of the lookup (ENOTDIR, ENOENT, ...) otherwise.
ScopedDescriptor openWritableFolder(ContainerRun &run, const std::string &path, ErrorRef *error);

// The backup service's item exclusion (BackupExclusion::Exclude) or its removal, for the item at `path`
// itself (never through a link at it). A path inside the container directory is resolved beneath
// it (from the run's descriptor) and the item marked in the folder that resolution checked; a
// link on the way out of the container marks nothing (EXDEV), and neither does a non-folder with
// more than one hard link there (EMLINK: it may have another name outside). Best effort: returns
// whether both marks were changed, else false with the reason in `error` (when given).
bool setContainerItemExcludedFromBackup(ContainerRun &run, const std::string &path, BackupExclusion mark,
                                        ErrorRef *error = nullptr);

// The common case of the above in one walk: `path` strictly inside the container directory names
// a folder that the kernel finds beneath the run's descriptor of it with no link on the way
// (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, opened for reading), and both marks are changed
// through that descriptor. True when that marked (or unmarked) it; false, with nothing to report,
// when it could not (a link on the way, a missing item or one that is no folder, a mark that
// failed): the caller then takes the steps above, which report what fails.
bool markFolderFoundBeneath(ContainerRun &run, const std::string &path, BackupExclusion mark);

} // namespace orl
