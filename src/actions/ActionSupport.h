// The steps that every path action shares: evaluating a specification (mapped into the container
// unless it names "${realhome}"), making the parent folder, and finding the place inside the
// container where an action may write. Library-internal, for the action classes.
//
// Thread-safety: reentrant; the container and file manager are used by one thread at a time.
#pragma once

#include <orl/HostError.h>
#include <orl/URL.h>

#include "platform/ScopedDescriptor.h"

#include <optional>
#include <string>

class HostFileManager;
class ORLMutableContainer;

namespace orl {

// Whether `specification` contains "${realhome}" in any case.
bool namesRealHome(const std::string &specification);

// Evaluates `specification` against `container` and, when `rebase` is true and the specification
// does not name "${realhome}", maps the result into the data directory (rebasedFileURL). Absent
// with the evaluator's error in `error` (when given).
std::optional<URL> evaluateSpecification(const ORLMutableContainer &container,
                                         const std::string &specification, HostFileManager &fileManager,
                                         bool rebase, ErrorRef *error);

// makedir on the parent folder of `path`, following links.
bool makeParentFolder(const std::string &path, ORLMutableContainer &container, HostFileManager &fileManager,
                      ErrorRef *error);

// The path by which an action hands the item `path` to `fileManager` for writing. A container file
// manager bound to `container` confines every path inside the container directory itself (it
// resolves it beneath that directory and acts on the descriptors it found, also against a folder
// swapped meanwhile): the path is handed on as it is. For any other file manager, a path inside
// the container directory is resolved here beneath that directory and its link-free form handed
// on (a link on the way that stays inside is taken as the kernel would). False, with POSIX EXDEV
// "path "<path>" leads out of the container through a symbolic link", when a link on the way
// leads out of the container.
bool writablePath(const ORLMutableContainer &container, HostFileManager &fileManager, const std::string &path,
                  std::string *resolved, ErrorRef *error);

// A descriptor (O_PATH) of the folder at `path`, through which an action writes the entries of
// that folder with the descriptor forms of the file manager: for a path inside the container
// directory the folder that resolution beneath that directory finds (a final link inside the
// container followed); for any other path the folder the path names. Invalid on failure, with
// POSIX EXDEV "path "<path>" leads out of the container through a symbolic link" when a link
// leads out, and the errno of the lookup (ENOTDIR, ENOENT, ...) otherwise.
ScopedDescriptor openWritableFolder(const ORLMutableContainer &container, const std::string &path,
                                    ErrorRef *error);

// The backup service's item exclusion (`exclude` true) or its removal, for the item at `path`
// itself (never through a link at it). A path inside the container directory is resolved beneath
// it (from the container directory's descriptor that `fileManager` keeps, when it is a container
// file manager bound to `container`) and the item marked in the folder that resolution checked; a
// link on the way out of the container marks nothing (EXDEV), and neither does a non-folder with
// more than one hard link there (EMLINK: it may have another name outside). Best effort: returns
// whether both marks were changed, else false with the reason in `error` (when given).
bool setContainerItemExcludedFromBackup(const ORLMutableContainer &container, HostFileManager &fileManager,
                                        const std::string &path, bool exclude, ErrorRef *error = nullptr);

} // namespace orl
