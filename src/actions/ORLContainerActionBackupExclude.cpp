/*
 * Sets the backup exclusion on one path. The run is locked, the specification is evaluated and
 * mapped into the container, and a direct marking is tried. Only when that does not succeed is the
 * parent folder made and the slower marking run.
 */
#include <orl/ORLContainerActionBackupExclude.h>
#include <orl/ORLMutableContainer.h>

#include "actions/ActionSupport.h"
#include "fs/ContainerRun.h"
#include "platform/LogFormat.h"

#include <fmt/format.h>

std::shared_ptr<const ORLContainerActionBackupExclude>
ORLContainerActionBackupExclude::initWithPath(const std::string &path) {
    return std::shared_ptr<const ORLContainerActionBackupExclude>(new ORLContainerActionBackupExclude(path));
}

std::string ORLContainerActionBackupExclude::description() const {
    return fmt::format("backup-exclude \"{}\"", _pathSpec);
}

std::string ORLContainerActionBackupExclude::className() const {
    return "ORLContainerActionBackupExclude";
}

bool ORLContainerActionBackupExclude::performWithContainer(ORLMutableContainer &container,
                                                           HostFileManager &fileManager,
                                                           ErrorRef *error) const {
    orl::ContainerRun run(container, fileManager);
    // Locking comes before evaluation, so a failed lock leaves the file system untouched by this
    // action.
    if (!run.lock(error)) return false;
    auto url = orl::evaluateSpecification(run, _pathSpec, orl::Rebase::IntoContainer, error);
    if (!url) return false;
    // A folder found beneath the container at once needs no parent made.
    if (orl::markFolderFoundBeneath(run, url->path(), orl::BackupExclusion::Exclude)) return true;
    if (!orl::makeParentFolder(url->path(), run, error)) return false;
    // Best effort: the item need not exist, and a failed marking does not fail the action.
    ErrorRef markError;
    // The reason goes to a local error, since the action still returns true and the caller's error
    // must not report a failure then. The sanitized path is what reaches the debug log.
    if (!orl::setContainerItemExcludedFromBackup(run, url->path(), orl::BackupExclusion::Exclude,
                                                 &markError) &&
        markError)
        orl::log::debug("backup-exclude: {} not changed: {}", container.sanitizedPath(url->path()),
                        markError->summary());
    return true;
}
