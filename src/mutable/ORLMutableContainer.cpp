#include <orl/ORLMutableContainer.h>

#include <orl/ORLContainerFileManager.h>
#include <orl/Path.h>

#include "fs/PermissionRepair.h"
#include "mutable/PathVariables.h"

#include <cerrno>
#include <sys/stat.h>

ORLMutableContainer::ORLMutableContainer() = default;
ORLMutableContainer::~ORLMutableContainer() = default;

std::shared_ptr<ORLMutableContainer>
ORLMutableContainer::containerAtPath(const std::optional<std::string> &homeDirectory,
                                     const std::string &containerPath, const CodeIdentityRef &codeIdentity,
                                     ErrorRef *error) {
    std::shared_ptr<ORLMutableContainer> container(new ORLMutableContainer());
    return container->initWithHomeDirectory(homeDirectory, containerPath, codeIdentity, error) ? container
                                                                                               : nullptr;
}

bool ORLMutableContainer::initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                                                const std::string &containerPath, ErrorRef *error) {
    // The container directory's own ancestors are the user's; what lies inside it is repaired
    // beneath it, so that no link in it leads a repair elsewhere.
    restorePermissions(containerPath);

    // The metadata file is repaired after the read side has looked at it: the status of the file
    // it opened shows whether a repair has anything to do. A file it could not read is repaired
    // and, when that changed something, read again, as if it had been repaired first.
    ErrorRef openError;
    ErrorRef *slot = error ? &openError : nullptr;
    bool opened = ORLContainer::initWithHomeDirectory(homeDirectory, containerPath, slot);
    // A container directory that is missing leaves nothing to repair beneath it: its ancestors were
    // repaired above, and walking them again would find them as they are now.
    struct stat containerStatus {};
    const bool containerMissing = !_metadataRead && !containerPath.empty() &&
                                  lstat(containerPath.c_str(), &containerStatus) != 0 && errno == ENOENT;
    if (!_metadataOwnerAccessible && !containerMissing) {
        const bool unread = !_metadataRead;
        const std::string metadataPath = orl::path::appendingComponent(containerPath, "Container.plist");
        if (orl::restorePermissionsBeneath(metadataPath, containerPath) && unread) {
            openError.reset();
            opened = ORLContainer::initWithHomeDirectory(homeDirectory, containerPath, slot);
        }
    }
    if (!opened) return orl::storeError(error, std::move(openError));
    _versionRead = version();

    setBackupPathForNow();
    // The load has just looked at Data: a folder with the owner's access needs nothing.
    if (!_dataOwnerAccessible) orl::restorePermissionsBeneath(dataPath(), this->containerPath());
    setCreated(false);
    return true;
}

bool ORLMutableContainer::initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                                                const std::string &containerPath,
                                                const CodeIdentityRef &codeIdentity, ErrorRef *error) {
    if (!initWithHomeDirectory(homeDirectory, containerPath, error)) return false;
    setOwner(codeIdentity);
    return true;
}

bool ORLMutableContainer::initWithCodeIdentity(const CodeIdentityRef &codeIdentity,
                                               const std::optional<std::string> &homeDirectory,
                                               ErrorRef *error) {
    if (!ORLContainer::initWithCodeIdentity(codeIdentity, homeDirectory, error)) return false;
    setOwner(codeIdentity);
    return true;
}

void ORLMutableContainer::setRequirementACL(ORLContainerACLRef acl) {
    _acl = std::move(acl);
}

void ORLMutableContainer::setSandboxProfileData(const std::optional<orl::PlistData> &data) {
    if (data)
        _metadata.set(kORLContainerSandboxProfileDataKey, *data);
    else
        _metadata.erase(kORLContainerSandboxProfileDataKey);
}

void ORLMutableContainer::setSandboxProfileDataValidationInfo(
    const std::optional<orl::PlistDictionary> &info) {
    if (info)
        _metadata.set(kORLContainerSandboxProfileDataValidationInfoKey, *info);
    else
        _metadata.erase(kORLContainerSandboxProfileDataValidationInfoKey);
}

std::optional<std::string> ORLMutableContainer::containerIdentifier() const {
    if (auto owner = ownerCode()) return containerIdentifierForAppSigningId(owner->signingIdentifier());
    auto parts = orl::path::components(containerPath());
    const size_t n = parts.size();
    if (n < 4 || parts[n - 3] != "Library" || parts[n - 2] != "Containers") return std::nullopt;
    return parts[n - 1];
}

std::optional<orl::URL> ORLMutableContainer::backupURL() const {
    auto path = archiveFolderPath();
    if (!path) return std::nullopt;
    return orl::URL::fileURLWithPath(*path);
}
