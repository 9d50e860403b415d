/*
 * Moves the contents of one folder to another place. Performing it locks a run and hands the
 * unevaluated specifications to transferContents with the Move kind.
 */
#include <orl/ORLContainerActionMoveContents.h>

#include "actions/Transfer.h"
#include "fs/ContainerRun.h"

#include <fmt/format.h>

std::shared_ptr<const ORLContainerActionMoveContents>
ORLContainerActionMoveContents::initWithSourcePath(const std::string &sourcePath,
                                                   const std::string &destinationPath) {
    return std::shared_ptr<const ORLContainerActionMoveContents>(
        new ORLContainerActionMoveContents(sourcePath, destinationPath));
}

std::string ORLContainerActionMoveContents::description() const {
    return fmt::format("move contents of \"{}\" to \"{}\"", _sourceSpec, _destSpec);
}

std::string ORLContainerActionMoveContents::className() const {
    return "ORLContainerActionMoveContents";
}

bool ORLContainerActionMoveContents::performWithContainer(ORLMutableContainer &container,
                                                          HostFileManager &fileManager,
                                                          ErrorRef *error) const {
    // Binds the caller's container and file manager for this one call; the transfer gets both
    // through the run.
    orl::ContainerRun run(container, fileManager);
    // Returns before any entry is moved when the lock cannot be had.
    if (!run.lock(error)) return false;
    return orl::transferContents(orl::TransferKind::Move, _sourceSpec, _destSpec, run, error);
}
