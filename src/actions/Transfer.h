// The shared work of the move and copy actions (one item) and of the move-contents and
// copy-contents actions (each entry of a folder). Library-internal, for those four classes.
//
// Thread-safety: reentrant; a run is used by one thread at a time.
#pragma once

#include <orl/HostError.h>

#include <string>

namespace orl {

class ContainerRun;

enum class TransferKind { Move, Copy };

// Moves or copies the item named by `sourceSpec` to `destSpec` (only the destination is mapped
// into the container), for the action's run. A source inside the container directory is found
// beneath it (TransferEnd) with any file manager, and the transfer runs between the two ends'
// folder descriptors. See ORLContainerActionMove and ORLContainerActionCopy for what happens.
bool transferItem(TransferKind kind, const std::string &sourceSpec, const std::string &destSpec,
                  ContainerRun &run, ErrorRef *error);

// Moves or copies each entry of the folder named by `sourceSpec` into `destSpec`; a source folder
// inside the container directory is found beneath it and listed from its own descriptor. See
// ORLContainerActionMoveContents and ORLContainerActionCopyContents.
bool transferContents(TransferKind kind, const std::string &sourceSpec, const std::string &destSpec,
                      ContainerRun &run, ErrorRef *error);

} // namespace orl
