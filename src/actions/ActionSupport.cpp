#include "actions/ActionSupport.h"

#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"
#include "hostfs/BackupExclusion.h"
#include "mutable/Makedir.h"

#include <algorithm>
#include <cctype>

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

bool writablePath(const ORLMutableContainer &container, const std::string &path, std::string *resolved,
                  ErrorRef *error) {
    *resolved = path;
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

bool setContainerItemExcludedFromBackup(const ORLMutableContainer &container, const std::string &path,
                                        bool exclude) {
    if (!path::isAtOrUnder(path, container.containerPath()))
        return setItemExcludedFromBackup(path, exclude, false, nullptr);
    auto place = ContainedPath::resolve(container.containerPath(), path, false, container.dataPath());
    if (place.status() != ContainedPath::Status::Found || place.parentDescriptor() < 0) return false;
    return setExcludedFromBackupAt(place.parentDescriptor(), place.name(), exclude, nullptr);
}

} // namespace orl
