// The shared work of the move and copy actions (one item) and of the move-contents and
// copy-contents actions (each entry of a folder). Library-internal, for those four classes.
//
// Thread-safety: reentrant; a run is used by one thread at a time.
#pragma once

#include <orl/HostError.h>
#include <orl/URL.h>

#include "actions/ActionSupport.h"

#include <optional>
#include <string>

class ORLMutableContainer;

namespace orl {

class ContainerRun;

enum class TransferKind { Move, Copy };

// How the two ends of a transfer are named: path specifications, or paths taken as they are
// (names found on disk; see literalPathURL).
enum class PathForm { Specification, Literal };

// Moves or copies the item named by `sourceSpec` to `destSpec` (only the destination is mapped
// into the container), for the action's run. A source inside the container directory is found
// beneath it (TransferEnd) with any file manager, and the transfer runs between the two ends'
// folder descriptors. See ORLContainerActionMove and ORLContainerActionCopy for what happens.
bool transferItem(TransferKind kind, const std::string &sourceSpec, const std::string &destSpec,
                  ContainerRun &run, ErrorRef *error, PathForm form = PathForm::Specification);

// A path named as it is, not as a path specification: an absolute path as it is, a relative one
// from the container's home directory, normalized; mapped into the container with
// Rebase::IntoContainer. Absent with ORLContainerErrorInvalidPathSpecification for an empty path, a NUL byte
// or a
// ".." component, and ORLContainerErrorVariableUnavailable when a relative path meets a container
// without home directory.
std::optional<URL> literalPathURL(const ORLMutableContainer &container, const std::string &path,
                                  Rebase rebase, ErrorRef *error);

// Moves or copies each entry of the folder named by `sourceSpec` into `destSpec`; a source folder
// inside the container directory is found beneath it and listed from its own descriptor. See
// ORLContainerActionMoveContents and ORLContainerActionCopyContents.
bool transferContents(TransferKind kind, const std::string &sourceSpec, const std::string &destSpec,
                      ContainerRun &run, ErrorRef *error);

} // namespace orl
