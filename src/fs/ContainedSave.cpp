#include "fs/ContainedSave.h"

#include <orl/ORLAtomicFileHandle.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"
#include "fs/ContainerRun.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

namespace orl {

bool saveFileBeneath(ContainerRun &run, const std::string &path, const std::vector<uint8_t> &bytes,
                     std::shared_ptr<HostFileManager> fileManager, ErrorRef *error) {
    const std::string root = path::normalized(run.container().containerPath());
    const std::string target = path::normalized(path);
    if (root.empty() || target == root || !path::isAtOrUnder(target, root))
        return storeError(error, HostError::posix(EINVAL, "not a path inside the container directory", path));
    const int rootfd = run.containerDirectory();
    if (rootfd < 0)
        return storeError(error, HostError::posix(errno, "cannot open the container directory", root));
    auto place =
        ContainedPath::resolve(rootfd, root, target, FinalLink::NotFollowed, run.container().dataPath());
    if (place.status() == ContainedPath::Status::Escapes)
        return storeError(
            error, HostError::make(
                       kPOSIXErrorDomain, EXDEV,
                       {{kLocalizedDescriptionKey,
                         fmt::format("path \"{}\" leads out of the container through a symbolic link", path)},
                        {kFilePathErrorKey, path}}));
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
