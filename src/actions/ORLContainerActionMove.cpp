/*
 * Moves one item. Performing it locks a run and passes both specifications to transferItem, where
 * the Move kind is what sets it apart from a copy.
 */
#include <orl/ORLContainerActionMove.h>

#include "actions/Transfer.h"
#include "fs/ContainerRun.h"

#include <fmt/format.h>

std::shared_ptr<const ORLContainerActionMove>
ORLContainerActionMove::initWithSourcePath(const std::string &sourcePath,
                                           const std::string &destinationPath) {
    return std::shared_ptr<const ORLContainerActionMove>(
        new ORLContainerActionMove(sourcePath, destinationPath));
}

std::string ORLContainerActionMove::description() const {
    return fmt::format("move \"{}\" to \"{}\"", _sourceSpec, _destSpec);
}

std::string ORLContainerActionMove::className() const {
    return "ORLContainerActionMove";
}

bool ORLContainerActionMove::performWithContainer(ORLMutableContainer &container,
                                                  HostFileManager &fileManager, ErrorRef *error) const {
    orl::ContainerRun run(container, fileManager);
    // Must precede the transfer: when the lock fails, nothing has been moved and the error is the
    // one from lock.
    if (!run.lock(error)) return false;
    return orl::transferItem(orl::TransferKind::Move, _sourceSpec, _destSpec, run, error);
}
