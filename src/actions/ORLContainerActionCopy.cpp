/*
 * Copies one item. The object keeps two unevaluated specifications, and performing it locks a run
 * for the container and passes both to transferItem with the Copy kind.
 */
#include <orl/ORLContainerActionCopy.h>

#include "actions/Transfer.h"
#include "fs/ContainerRun.h"

#include <fmt/format.h>

std::shared_ptr<const ORLContainerActionCopy>
ORLContainerActionCopy::initWithSourcePath(const std::string &sourcePath,
                                           const std::string &destinationPath) {
    return std::shared_ptr<const ORLContainerActionCopy>(
        new ORLContainerActionCopy(sourcePath, destinationPath));
}

std::string ORLContainerActionCopy::description() const {
    return fmt::format("copy \"{}\" to \"{}\"", _sourceSpec, _destSpec);
}

std::string ORLContainerActionCopy::className() const {
    return "ORLContainerActionCopy";
}

bool ORLContainerActionCopy::performWithContainer(ORLMutableContainer &container,
                                                  HostFileManager &fileManager, ErrorRef *error) const {
    orl::ContainerRun run(container, fileManager);
    // A failed lock ends the action with the error that lock stored, before either specification
    // is looked at.
    if (!run.lock(error)) return false;
    return orl::transferItem(orl::TransferKind::Copy, _sourceSpec, _destSpec, run, error);
}
