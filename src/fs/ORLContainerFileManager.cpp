#include <orl/ORLContainer.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/Path.h>

#include "fs/PermissionRepair.h"

#include <atomic>

namespace {
// Process-wide repair switch; relaxed ordering is enough, each failed attempt reads it once.
std::atomic<bool> gAutoFix{true};
} // namespace

ORLContainerFileManager::ORLContainerFileManager() = default;
ORLContainerFileManager::ORLContainerFileManager(std::shared_ptr<const ORLContainer> container)
    : _container(std::move(container)) {}
ORLContainerFileManager::~ORLContainerFileManager() = default;

void ORLContainerFileManager::setAutoFixPermissionsErrors(bool enabled) {
    gAutoFix.store(enabled, std::memory_order_relaxed);
}
bool ORLContainerFileManager::autoFixPermissionsErrors() {
    return gAutoFix.load(std::memory_order_relaxed);
}

std::optional<std::string> ORLContainerFileManager::confinementRoot() const {
    if (!_container || _container->containerPath().empty()) return std::nullopt;
    return _container->containerPath();
}

bool ORLContainerFileManager::restorePermissions(const std::string &path) const {
    return orl::restorePermissionsBeneath(path, confinementRoot());
}

bool ORLContainerFileManager::retrying(const char *operation, const std::string &repairPath,
                                       const std::optional<std::string> &writePath,
                                       const std::optional<std::string> &readPath, ErrorRef *error,
                                       const std::function<bool(ErrorRef *)> &hostOperation) {
    return orl::retryOnPermissionsError(
        repairPath, error,
        [&](ErrorRef *slot) {
            bool ok = hostOperation(slot);
            return recordPermissionsError(_container.get(), std::string(operation), ok, writePath, readPath,
                                          slot);
        },
        confinementRoot());
}

bool ORLContainerFileManager::copyItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    return retrying("copyItemAtPath", dst, dst, src, error,
                    [&](ErrorRef *e) { return HostFileManager::copyItem(src, dst, e); });
}
bool ORLContainerFileManager::copyItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error) {
    return retrying("copyItemAtURL", dst.path(), dst.path(), src.path(), error,
                    [&](ErrorRef *e) { return HostFileManager::copyItem(src, dst, e); });
}
bool ORLContainerFileManager::moveItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    return retrying("moveItemAtPath", dst, dst, src, error,
                    [&](ErrorRef *e) { return HostFileManager::moveItem(src, dst, e); });
}
bool ORLContainerFileManager::moveItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error) {
    return retrying("moveItemAtURL", dst.path(), dst.path(), src.path(), error,
                    [&](ErrorRef *e) { return HostFileManager::moveItem(src, dst, e); });
}
bool ORLContainerFileManager::linkItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    return retrying("linkItemAtPath", dst, dst, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::linkItem(src, dst, e); });
}
bool ORLContainerFileManager::linkItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error) {
    return retrying("linkItemAtURL", dst.path(), dst.path(), src.path(), error,
                    [&](ErrorRef *e) { return HostFileManager::linkItem(src, dst, e); });
}
bool ORLContainerFileManager::removeItem(const std::string &path, ErrorRef *error) {
    return retrying("removeItemAtPath", path, path, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::removeItem(path, e); });
}
bool ORLContainerFileManager::removeItem(const orl::URL &url, ErrorRef *error) {
    return retrying("removeItemAtURL", url.path(), url.path(), std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::removeItem(url, e); });
}
bool ORLContainerFileManager::createDirectory(const std::string &path, bool withIntermediateDirectories,
                                              const std::optional<orl::FileAttributes> &attributes,
                                              ErrorRef *error) {
    return retrying("createDirectoryAtPath", path, path, std::nullopt, error, [&](ErrorRef *e) {
        return HostFileManager::createDirectory(path, withIntermediateDirectories, attributes, e);
    });
}
bool ORLContainerFileManager::createSymbolicLink(const std::string &path, const std::string &destination,
                                                 ErrorRef *error) {
    return retrying("createSymbolicLinkAtPath", path, path, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::createSymbolicLink(path, destination, e); });
}
bool ORLContainerFileManager::setAttributes(const std::string &path, const orl::FileAttributes &attributes,
                                            ErrorRef *error) {
    return retrying("setAttributes", path, path, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::setAttributes(path, attributes, e); });
}
std::optional<orl::FileAttributes> ORLContainerFileManager::attributesOfItem(const std::string &path,
                                                                             ErrorRef *error) {
    std::optional<orl::FileAttributes> attributes;
    retrying("attributesOfItemAtPath", path, path, path, error, [&](ErrorRef *e) {
        attributes = HostFileManager::attributesOfItem(path, e);
        return attributes.has_value();
    });
    return attributes;
}

std::optional<orl::URL>
ORLContainerFileManager::urlForDirectory(unsigned kind, unsigned mask,
                                         const std::optional<orl::URL> &appropriateFor, bool create,
                                         ErrorRef *error) {
    ErrorRef hostError;
    auto host = HostFileManager::urlForDirectory(kind, mask, appropriateFor, create, &hostError);
    auto answerHost = [&] {
        if (!host && error) *error = hostError;
        return host;
    };
    if (mask != orl::kUserDomainMask) return answerHost();
    if (!_container || !_container->homeDirPath() || _container->homeDirPath()->empty()) return std::nullopt;
    const std::string &home = *_container->homeDirPath();
    std::string processHome = orl::processHomeDirectory();
    if (processHome.empty() || home == processHome) return answerHost();
    if (host && host->path().compare(0, processHome.size(), processHome) == 0)
        return orl::URL::fileURLWithPath(
            orl::path::appendingComponent(home, host->path().substr(processHome.size())));
    return answerHost();
}

std::vector<orl::URL> ORLContainerFileManager::urlsForDirectory(unsigned kind, unsigned mask) {
    if (!(mask & orl::kUserDomainMask)) return HostFileManager::urlsForDirectory(kind, mask);
    std::vector<orl::URL> out;
    if (auto own = urlForDirectory(kind, orl::kUserDomainMask, std::nullopt, false, nullptr))
        out.push_back(*own);
    for (auto &url : HostFileManager::urlsForDirectory(kind, mask & ~orl::kUserDomainMask))
        out.push_back(url);
    return out;
}
