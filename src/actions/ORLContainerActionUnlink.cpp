/*
 * Removes the item a path specification names inside a container, archiving it first where the
 * backup step does so. The specification is only stored at construction; it is evaluated when the
 * action runs, under the run's lock. An item that is already gone counts as success.
 */
#include <orl/HostFileManager.h>
#include <orl/ORLContainerActionUnlink.h>
#include <orl/ORLMutableContainer.h>

#include "actions/ActionSupport.h"
#include "actions/IsFileNotFoundError.h"
#include "essentials/ErrorSlot.h"
#include "fs/ContainerRun.h"

#include <fmt/format.h>

std::shared_ptr<const ORLContainerActionUnlink>
ORLContainerActionUnlink::initWithPath(const std::string &path) {
    return std::shared_ptr<const ORLContainerActionUnlink>(new ORLContainerActionUnlink(path));
}

std::string ORLContainerActionUnlink::description() const {
    return fmt::format("unlink \"{}\"", _pathSpec);
}

std::string ORLContainerActionUnlink::className() const {
    return "ORLContainerActionUnlink";
}

bool ORLContainerActionUnlink::performWithContainer(ORLMutableContainer &container,
                                                    HostFileManager &fileManager, ErrorRef *error) const {
    orl::ErrorSlot slot(error);
    orl::ContainerRun run(container, fileManager);
    if (!run.lock(error)) return false;
    auto url = orl::evaluateSpecification(run, _pathSpec, orl::Rebase::IntoContainer, slot);
    if (!url) return false;
    const std::string path = url->path();
    // Runs before the item is looked at, so unlinking something absent can still create its parent
    // folder.
    if (!orl::makeParentFolder(path, run, slot)) return false;

    // An existing item is archived first: from the data directory it goes to the archive, a link
    // is removed, and anything else in the home directory stays for the removal below.
    std::string writable;
    if (!orl::writablePath(run, path, &writable, slot)) return false;
    // A failed lookup, whatever its cause, skips the archive and leaves the removal below to
    // report any error.
    if (fileManager.attributesOfItem(writable, nullptr)) {
        if (!container.backupFile(*url, fileManager, slot)) {
            if (!orl::isFileNotFoundError(*slot)) return false;
            slot->reset();
        }
    }

    // Resolved again because the backup may have changed what the path leads to.
    if (!orl::writablePath(run, path, &writable, slot)) return false;
    if (!fileManager.removeItem(writable, slot)) {
        // Expected after a backup that already took the item away.
        if (!orl::isFileNotFoundError(*slot)) return false;
        slot->reset();
    }
    return true;
}
