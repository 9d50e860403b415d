#include <orl/HostFileManager.h>
#include <orl/ORLBundleIdPassesSanityCheck.h>
#include <orl/ORLContainerActionUnsharePreferenceDomain.h>
#include <orl/ORLContainerArchivedFile.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "actions/ActionSupport.h"
#include "actions/IsFileNotFoundError.h"
#include "actions/LogError.h"
#include "actions/TypeOfFileAtURL.h"
#include "essentials/ErrorSlot.h"
#include "fs/ContainerRun.h"
#include "platform/ByHostIdentifier.h"
#include "platform/LogFormat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRegularFileType = S_IFREG; // 0x8000

// The domain's preference files relative to a home directory: the plain one, then the by-host one
// (when the machine has a by-host identifier).
std::vector<std::string> relativePreferencePaths(const std::string &domain) {
    std::vector<std::string> paths{fmt::format("Library/Preferences/{}.plist", domain)};
    if (auto host = orl::byHostIdentifier())
        paths.push_back(fmt::format("Library/Preferences/ByHost/{}.{}.plist", domain, *host));
    return paths;
}

// Moves the home's copy `source` to `target` in the data directory. The container's copy goes,
// whatever it is: deleted, not archived. A link on the way that leads out of the container stops
// the move (it fails like any other move). False with the error in `slot`.
bool moveHomeCopyIn(orl::ContainerRun &run, const orl::URL &source, const orl::URL &target, ErrorRef *slot) {
    HostFileManager &fileManager = run.fileManager();
    std::string writable;
    bool contained = orl::writablePath(run, target.path(), &writable, slot);
    if (contained) {
        fileManager.removeItem(writable, nullptr);
        // The folder the copy goes into may be missing (ByHost, say): made inside the
        // container, never through a link out of it.
        contained = orl::makeParentFolder(target.path(), run, slot) &&
                    orl::writablePath(run, target.path(), &writable, slot);
    }
    orl::log::debug("unsymlink: moving \"{}\" to \"{}\"", source.path(), target.path());
    return contained && fileManager.moveItem(source.path(), writable, slot);
}

} // namespace

int orl::typeOfFileAtURL(const URL &url) {
    struct stat st;
    if (lstat(url.path().c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & S_IFMT);
}

std::shared_ptr<const ORLContainerActionUnsharePreferenceDomain>
ORLContainerActionUnsharePreferenceDomain::initWithDomain(const std::string &domain) {
    return std::shared_ptr<const ORLContainerActionUnsharePreferenceDomain>(
        new ORLContainerActionUnsharePreferenceDomain(domain));
}

ORLContainerActionRef ORLContainerAction::actionUnsharePreferenceDomain(const std::string &domain) {
    return ORLContainerActionUnsharePreferenceDomain::initWithDomain(domain);
}

std::string ORLContainerActionUnsharePreferenceDomain::description() const {
    return fmt::format("unshare-preference \"{}\"", _domain);
}

std::string ORLContainerActionUnsharePreferenceDomain::className() const {
    return "ORLContainerActionUnsharePreferenceDomain";
}

// Kept whole: the trigger file's open decides between the first run and the later ones, and both
// read as the one sequence the trigger file guards.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool ORLContainerActionUnsharePreferenceDomain::performWithContainer(ORLMutableContainer &container,
                                                                     HostFileManager &fileManager,
                                                                     ErrorRef *error) const {
    using orl::URL;
    if (!ORLBundleIdPassesSanityCheck(_domain, error)) return false;
    if (!container.homeDirPath()) return false;
    orl::ContainerRun run(container, fileManager);
    if (!run.lock(error)) return false;
    orl::ErrorSlot slot(error);

    const std::string home = *container.homeDirPath();
    const auto relativePaths = relativePreferencePaths(_domain);
    const URL trigger = container.baseURL().appendingPathComponent(fmt::format(".{}.unshared", _domain));
    const std::string &triggerPath = trigger.path();

    const int fd = open(triggerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // First run: move the home copies in.
        bool lastMoveFailed = false;
        for (const auto &relative : relativePaths) {
            const URL source = URL::fileURLWithPath(orl::path::appendingComponent(home, relative));
            const URL target = container.dataURL().appendingPathComponent(relative);
            const int type = orl::typeOfFileAtURL(source);
            if (type == -1) continue;
            if (type != kRegularFileType) {
                orl::log::debug("unsymlink: \"{}\" isn't a regular file", source.path());
                continue;
            }
            if (moveHomeCopyIn(run, source, target, slot) || orl::isFileNotFoundError(*slot)) {
                slot->reset();
                lastMoveFailed = false;
            } else {
                orl::logError(
                    fmt::format("failed to move {} to {}", source.absoluteString(), target.absoluteString()),
                    error);
                lastMoveFailed = true;
            }
        }
        if (lastMoveFailed) {
            orl::log::debug("unsymlink: unlinking trigger file: {}", triggerPath);
            unlink(triggerPath.c_str());
        }
        close(fd);
        orl::log::debug("unsymlink: migration successful for \"{}\"", _domain);
        return true;
    }

    const int openErrno = errno;
    if (openErrno != EEXIST) {
        ErrorRef openError;
        container.setError(&openError, std::strerror(openErrno), triggerPath, orl::kPOSIXErrorDomain,
                           openErrno);
        orl::logError(fmt::format("failed to open unsymlink trigger file for {}", _domain), &openError);
        return true;
    }

    // Later runs: repair container copies that are not regular files from the archive.
    for (const auto &relative : relativePaths) {
        const URL target = container.dataURL().appendingPathComponent(relative);
        if (orl::typeOfFileAtURL(target) == kRegularFileType) continue;
        orl::log::debug(
            "unsymlink trigger file present for \"{}\", but \"{}\" isn't a regular file; attempting to "
            "recover",
            _domain, target.path());
        auto archived = container.archivedFilesMatchingPath(relative, slot);
        if (!archived) return false;
        std::shared_ptr<const ORLContainerArchivedFile> candidate;
        for (const auto &file : *archived) {
            if (file->fileType() == orl::FileType::Regular) {
                candidate = file;
                break;
            }
        }
        // What stands there now is archived (a link, socket or the like removed) from the folder
        // the walk opened, never removed by its path: whatever took the examined entry's place
        // meanwhile is kept in the archive, not deleted.
        if (!container.backupFile(target, fileManager, slot)) {
            if (!orl::isFileNotFoundError(*slot)) {
                orl::log::debug("unsymlink: failed to move {} out of the way", target.absoluteString());
                return false;
            }
        }
        slot->reset();
        if (candidate) {
            orl::log::debug("restoring \"{}\" from backup \"{}\"", target.path(), candidate->absolutePath());
            if (!container.restoreFile(*candidate, fileManager, slot)) return false;
            orl::log::debug("unsymlink: restore successful for \"{}\"", target.path());
        } else {
            orl::log::debug("no backups available for {}", relative);
        }
    }
    return true;
}
