/*
 * Copies the contents of one folder to another place. It differs from the single-item copy in
 * calling transferContents; the specifications are handed over unevaluated, together with the
 * locked run.
 */
#include <orl/ORLContainerActionCopyContents.h>

#include "actions/Transfer.h"
#include "fs/ContainerRun.h"

#include <fmt/format.h>

std::shared_ptr<const ORLContainerActionCopyContents>
ORLContainerActionCopyContents::initWithSourcePath(const std::string &sourcePath,
                                                   const std::string &destinationPath) {
    return std::shared_ptr<const ORLContainerActionCopyContents>(
        new ORLContainerActionCopyContents(sourcePath, destinationPath));
}

std::string ORLContainerActionCopyContents::description() const {
    return fmt::format("copy contents of \"{}\" to \"{}\"", _sourceSpec, _destSpec);
}

std::string ORLContainerActionCopyContents::className() const {
    return "ORLContainerActionCopyContents";
}

bool ORLContainerActionCopyContents::performWithContainer(ORLMutableContainer &container,
                                                          HostFileManager &fileManager,
                                                          ErrorRef *error) const {
    // The run is local, so each call makes its own and the const action object keeps no state
    // between calls.
    orl::ContainerRun run(container, fileManager);
    // The transfer must not start without the lock, so its failure is returned directly.
    if (!run.lock(error)) return false;
    return orl::transferContents(orl::TransferKind::Copy, _sourceSpec, _destSpec, run, error);
}
