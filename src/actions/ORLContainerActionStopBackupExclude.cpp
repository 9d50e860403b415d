/*
 * Clears the backup exclusion on one path. It locks the run, evaluates the specification into the
 * container, makes the parent folder and then asks for the mark to be removed. Failures up to the
 * parent folder fail the action; a failed removal is only logged.
 */
#include <orl/ORLContainerActionStopBackupExclude.h>
#include <orl/ORLMutableContainer.h>

#include "actions/ActionSupport.h"
#include "fs/ContainerRun.h"
#include "platform/LogFormat.h"

#include <fmt/format.h>

std::shared_ptr<const ORLContainerActionStopBackupExclude>
ORLContainerActionStopBackupExclude::initWithPath(const std::string &path) {
    return std::shared_ptr<const ORLContainerActionStopBackupExclude>(
        new ORLContainerActionStopBackupExclude(path));
}

std::string ORLContainerActionStopBackupExclude::description() const {
    return fmt::format("stop-backup-exclude \"{}\"", _pathSpec);
}

std::string ORLContainerActionStopBackupExclude::className() const {
    return "ORLContainerActionStopBackupExclude";
}

bool ORLContainerActionStopBackupExclude::performWithContainer(ORLMutableContainer &container,
                                                               HostFileManager &fileManager,
                                                               ErrorRef *error) const {
    orl::ContainerRun run(container, fileManager);
    if (!run.lock(error)) return false;
    auto url = orl::evaluateSpecification(run, _pathSpec, orl::Rebase::IntoContainer, error);
    if (!url) return false;
    // Runs even when the item is missing, so the action can leave a new parent folder behind
    // although there was no mark to clear.
    if (!orl::makeParentFolder(url->path(), run, error)) return false;
    // Best effort: the item need not exist, and a failed marking does not fail the action.
    ErrorRef markError;
    // Include clears the marks. This call tries the direct walk itself first, so no separate
    // attempt is made here.
    if (!orl::setContainerItemExcludedFromBackup(run, url->path(), orl::BackupExclusion::Include,
                                                 &markError) &&
        markError)
        orl::log::debug("stop-backup-exclude: {} not changed: {}", container.sanitizedPath(url->path()),
                        markError->summary());
    return true;
}
