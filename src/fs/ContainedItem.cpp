/*
 * Creates nested folders through descriptors and words the errors of failed containment walks.
 * createFoldersAt opens each folder relative to its parent's descriptor, so renaming a parent
 * meanwhile cannot redirect the next step.
 */
#include "fs/ContainedItem.h"

#include <orl/Path.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace orl {

bool createFoldersAt(HostFileManager &fileManager, int folder, const std::string &folderPath,
                     const std::vector<std::string> &names, mode_t mode, ScopedDescriptor *deepest,
                     ErrorRef *error) {
    ScopedDescriptor current;
    int parent = folder;
    std::string parentPath = folderPath;
    for (const auto &name : names) {
        const std::string itemPath = path::appendingComponent(parentPath, name);
        int opened = -1;
        ErrorRef local;
        if (!fileManager.createDirectoryAt(ItemAt{parent, name, itemPath}, mode, &opened, &local)) {
            // Made by someone else meanwhile: use it when it really is a folder.
            opened = local && local->isDomain(kHostErrorDomain, kHostErrorFileWriteFileExists)
                         ? openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1;
            // The caller gets the error from createDirectoryAt even when the fallback open was
            // what failed last.
            if (opened < 0) {
                storeError(error, local);
                return false;
            }
        }
        // The assignment closes the previous folder, which is no longer needed once its child is
        // open. The caller's `folder` is not owned here and stays open.
        current = ScopedDescriptor(opened);
        parent = current.get();
        parentPath = itemPath;
    }
    if (deepest) {
        // With no names nothing was opened, so the caller receives a duplicate of `folder` to own.
        if (current.valid())
            *deepest = std::move(current);
        else
            *deepest = ScopedDescriptor(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    }
    return true;
}

bool setWalkError(const ContainedPath &place, HostAccess access, const std::string &path,
                  const std::string &what, ErrorRef *error) {
    return setHostError(error, place.error() ? place.error() : EIO, access, path, what);
}

} // namespace orl
