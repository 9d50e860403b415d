/*
 * Saves bytes to a file inside a container through an atomic handle, and deletes leftover
 * temporary files by their name pattern. A save first resolves the path beneath the container's
 * directory descriptor, then hands the handle the parent folder's descriptor and the item's name,
 * so a folder swapped for a link after the walk cannot redirect it. The handle's steps share one
 * error variable, which is turned into a host write error on failure. The clean-up takes a plain
 * folder path and needs no container run.
 */
#include "fs/ContainedSave.h"

#include <orl/ORLAtomicFileHandle.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"
#include "fs/ContainerRun.h"
#include "hostfs/HostErrorMapping.h"
#include "platform/LogFormat.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace orl {

bool saveFileBeneath(ContainerRun &run, const std::string &path, const std::vector<uint8_t> &bytes,
                     std::shared_ptr<HostFileManager> fileManager, ErrorRef *error, bool synchronizeFolder) {
    const std::string root = path::normalized(run.container().containerPath());
    const std::string target = path::normalized(path);
    // The root itself is refused because it leaves no file name to save under. The comparison is
    // by whole components, so with root "/c" the path "/cx/f" is rejected.
    if (root.empty() || target == root || !path::isAtOrUnder(target, root))
        return storeError(error, HostError::posix(EINVAL, "not a path inside the container directory", path));
    const int rootfd = run.containerDirectory();
    if (rootfd < 0)
        return storeError(error, HostError::posix(errno, "cannot open the container directory", root));
    // With NotFollowed, a link in the last component is the item itself, so its target plays no
    // part in where the save goes.
    auto place =
        ContainedPath::resolve(rootfd, root, target, FinalLink::NotFollowed, run.container().dataPath());
    if (place.status() == ContainedPath::Status::Escapes)
        return storeError(
            error, HostError::make(
                       kPOSIXErrorDomain, EXDEV,
                       {{kLocalizedDescriptionKey,
                         fmt::format("path \"{}\" leads out of the container through a symbolic link", path)},
                        {kFilePathErrorKey, path}}));
    // A missing file passes here as long as its folder exists; a missing folder above it gives
    // ENOENT, since no folders are created.
    if (place.parentDescriptor() < 0)
        return storeError(error, HostError::posix(place.error() ? place.error() : EIO,
                                                  "cannot reach the folder of the file to save", path));
    // The handle's POSIX errors become the host's write errors (640 out of space, 642 read-only
    // volume, 512 otherwise), the handle's own error kept underneath.
    ErrorRef handleError;
    // Reads handleError when called, so it must run after the failed step has filled it. An error
    // outside the POSIX domain is mapped as EIO.
    auto fail = [&](const std::string &what) {
        if (!handleError) return false;
        const int err =
            handleError->domain() == kPOSIXErrorDomain ? static_cast<int>(handleError->code()) : EIO;
        auto mapped = hostErrorForErrno(err, HostAccess::Write, path, fmt::format("{} \"{}\"", what, path));
        UserInfo info = mapped->userInfo();
        info[kUnderlyingErrorKey] = handleError;
        return storeError(error, HostError::make(mapped->domain(), mapped->code(), std::move(info)));
    };
    auto handle = ORLAtomicFileHandle::fileHandleForWritingAt(
        place.parentDescriptor(), place.name(), place.path(), std::move(fileManager), &handleError);
    if (!handle) return fail("could not create a temporary file to save");
    handle->setSynchronizesFolderOnCommit(synchronizeFolder);
    if (!handle->writeData(bytes, &handleError)) {
        handle->closeFile();
        return fail("could not write");
    }
    if (!handle->commitChangesAndReturnError(&handleError)) {
        handle->closeFile();
        return fail("could not save");
    }
    return true;
}

size_t removeStaleSaveFiles(const std::string &folderPath, const std::string &name) {
    const int fd = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // On success the stream owns fd and closedir releases it; on failure fd must still be closed
    // by hand.
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return 0;
    }
    const std::string prefix = "." + name + ".";
    size_t removed = 0;
    while (struct dirent *entry = readdir(dir)) {
        const size_t length = std::strlen(entry->d_name);
        // For "a.txt" the prefix is ".a.txt." (7 characters), so only names of exactly 13
        // characters starting with it match.
        if (length != prefix.size() + 6 || std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        // Without AT_REMOVEDIR a matching folder is not removed; a failure is logged, left out of
        // the count, and the scan goes on.
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
            ++removed;
            log::debug("Removed a stale temporary file: {}/{}", folderPath, entry->d_name);
        } else {
            log::debug("Cannot remove the stale temporary file {}/{}: {}", folderPath, entry->d_name,
                       std::strerror(errno));
        }
    }
    closedir(dir);
    return removed;
}

} // namespace orl
