#include "actions/ActionSupport.h"

#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"
#include "hostfs/BackupExclusion.h"
#include "mutable/Makedir.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>

namespace orl {

bool namesRealHome(const std::string &specification) {
    static const std::string needle = "${realhome}";
    auto it = std::search(
        specification.begin(), specification.end(), needle.begin(), needle.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    return it != specification.end();
}

std::optional<URL> evaluateSpecification(const ORLMutableContainer &container,
                                         const std::string &specification, HostFileManager &fileManager,
                                         bool rebase, ErrorRef *error) {
    auto url = container.evaluatePathSpecification(specification, fileManager, error);
    if (!url) return std::nullopt;
    if (rebase && !namesRealHome(specification)) return container.rebasedFileURL(*url);
    return url;
}

bool makeParentFolder(const std::string &path, ORLMutableContainer &container, HostFileManager &fileManager,
                      ErrorRef *error) {
    return makedir(path::deletingLastComponent(path), container, fileManager, true, error);
}

bool writablePath(const ORLMutableContainer &container, HostFileManager &fileManager, const std::string &path,
                  std::string *resolved, ErrorRef *error) {
    *resolved = path;
    auto *contained = dynamic_cast<ORLContainerFileManager *>(&fileManager);
    if (contained && contained->container().get() == &container) return true;
    if (!path::isAtOrUnder(path, container.containerPath())) return true;
    auto place = ContainedPath::resolve(container.containerPath(), path, false, container.dataPath());
    switch (place.status()) {
    case ContainedPath::Status::Escapes:
        return setLeadsOutOfContainerError(container, path, error);
    case ContainedPath::Status::Found:
    case ContainedPath::Status::Missing:
        *resolved = place.path();
        return true;
    case ContainedPath::Status::Failed:
        // ENOTDIR and the like: the file manager's own call reports it.
        return true;
    }
    return true;
}

ScopedDescriptor openWritableFolder(const ORLMutableContainer &container, const std::string &path,
                                    ErrorRef *error) {
    if (!path::isAtOrUnder(path, container.containerPath())) {
        ScopedDescriptor folder(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) storeError(error, HostError::posix(errno, "cannot open the folder", path));
        return folder;
    }
    auto place = ContainedPath::resolve(container.containerPath(), path, true, container.dataPath());
    if (place.status() == ContainedPath::Status::Escapes) {
        setLeadsOutOfContainerError(container, path, error);
        return ScopedDescriptor();
    }
    if (place.status() != ContainedPath::Status::Found) {
        storeError(error, HostError::posix(place.error(), "cannot open the folder", path));
        return ScopedDescriptor();
    }
    ScopedDescriptor folder(place.openItem(O_PATH | O_DIRECTORY));
    if (!folder.valid()) storeError(error, HostError::posix(errno, "cannot open the folder", path));
    return folder;
}

bool setContainerItemExcludedFromBackup(const ORLMutableContainer &container, HostFileManager &fileManager,
                                        const std::string &path, bool exclude, ErrorRef *error) {
    if (!path::isAtOrUnder(path, container.containerPath()))
        return setItemExcludedFromBackup(path, exclude, false, error);
    // The bound file manager's descriptor of the container directory saves opening it by path.
    auto *bound = dynamic_cast<ORLContainerFileManager *>(&fileManager);
    const int root =
        bound && bound->container().get() == &container ? bound->containerDirectoryDescriptor() : -1;
    auto place =
        root >= 0 ? ContainedPath::resolve(root, container.containerPath(), path, false, container.dataPath())
                  : ContainedPath::resolve(container.containerPath(), path, false, container.dataPath());
    if (place.status() == ContainedPath::Status::Escapes)
        return setLeadsOutOfContainerError(container, path, error);
    if (place.status() != ContainedPath::Status::Found || place.parentDescriptor() < 0)
        return storeError(error,
                          HostError::posix(place.error() ? place.error() : EINVAL, "backup exclusion", path));
    return setContainedItemExcludedFromBackupAt(place.parentDescriptor(), place.name(), exclude, error);
}

} // namespace orl
