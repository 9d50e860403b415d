/*
 * Saves a whole file inside a container by locating the destination's folder first and then
 * writing only through that folder's descriptor. The container directory is opened once, the walk
 * starts from that descriptor, and the atomic handle gets the parent folder the walk returned. A
 * failure at any step is reported through `error` and a false return.
 */
#include "fs/ContainedSave.h"

#include <orl/ORLAtomicFileHandle.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

namespace orl {

bool saveFileBeneath(const std::string &containerPath, const std::string &path,
                     const std::vector<uint8_t> &bytes, const std::optional<std::string> &dataPath,
                     std::shared_ptr<HostFileManager> fileManager, ErrorRef *error) {
    const std::string root = path::normalized(containerPath);
    const std::string target = path::normalized(path);
    if (root.empty() || target == root || !path::isAtOrUnder(target, root))
        return storeError(error, HostError::posix(EINVAL, "not a path inside the container directory", path));
    ScopedDescriptor rootfd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd.valid())
        return storeError(error, HostError::posix(errno, "cannot open the container directory", root));
    // The last component is not followed, so a symbolic link at the destination is itself replaced
    // by the rename and its target stays untouched.
    auto place = ContainedPath::resolve(rootfd.get(), root, target, false, dataPath);
    if (place.status() == ContainedPath::Status::Escapes)
        return storeError(
            error, HostError::make(
                       kPOSIXErrorDomain, EXDEV,
                       {{kLocalizedDescriptionKey,
                         fmt::format("path \"{}\" leads out of the container through a symbolic link", path)},
                        {kFilePathErrorKey, path}}));
    // A missing file passes, because its folder exists and has a descriptor; a missing folder
    // stops here with ENOENT.
    if (place.parentDescriptor() < 0)
        return storeError(error, HostError::posix(place.error() ? place.error() : EIO,
                                                  "cannot reach the folder of the file to save", path));
    auto handle = ORLAtomicFileHandle::fileHandleForWritingAt(place.parentDescriptor(), place.name(),
                                                              place.path(), std::move(fileManager), error);
    if (!handle) return false;
    if (!handle->writeData(bytes, error) || !handle->commitChangesAndReturnError(error)) {
        handle->closeFile();
        return false;
    }
    return true;
}

} // namespace orl
