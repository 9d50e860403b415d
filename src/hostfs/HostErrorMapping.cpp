/*
 * Turns an errno into a host error in three layers: the code is chosen by errno and access, the
 * error object is built around it with the POSIX error inside, and setHostError stores it for
 * callers.
 */
#include "hostfs/HostErrorMapping.h"

#include <cerrno>
#include <cstring>

namespace orl {

int64_t hostErrorCodeForErrno(int err, HostAccess access) {
    const bool write = access == HostAccess::Write;
    switch (err) {
    case ENOENT:
        return access == HostAccess::Read ? kHostErrorFileReadNoSuchFile : kHostErrorFileNoSuchFile;
    case EACCES:
    case EPERM:
        return write ? kHostErrorFileWriteNoPermission : kHostErrorFileReadNoPermission;
    // The same code for every access, as the clash itself is the whole message.
    case EEXIST:
        return kHostErrorFileWriteFileExists;
    case ENAMETOOLONG:
    case EILSEQ:
        return write ? kHostErrorFileWriteInvalidFileName : kHostErrorFileReadUnknown;
    case ENOSPC:
    case EDQUOT:
        return write ? kHostErrorFileWriteOutOfSpace : kHostErrorFileReadUnknown;
    case EROFS:
        return write ? kHostErrorFileWriteVolumeReadOnly : kHostErrorFileReadUnknown;
    default:
        return write ? kHostErrorFileWriteUnknown : kHostErrorFileReadUnknown;
    }
}

ErrorRef hostErrorForErrno(int err, HostAccess access, const std::string &path, const std::string &what) {
    // With `what` "could not open" and ENOENT this gives "could not open: No such file or
    // directory"; an empty `what` leaves the system text alone.
    std::string description = what.empty() ? std::strerror(err) : what + ": " + std::strerror(err);
    std::optional<std::string> filePath;
    if (!path.empty()) filePath = path;
    UserInfo info{{kLocalizedDescriptionKey, description},
                  {kUnderlyingErrorKey, HostError::posix(err, what, filePath)}};
    if (filePath) info.emplace(kFilePathErrorKey, *filePath);
    return HostError::make(kHostErrorDomain, hostErrorCodeForErrno(err, access), std::move(info));
}

// The constant false lets a failing function report and return in one statement. With a null
// `error` nothing is built.
bool setHostError(ErrorRef *error, int err, HostAccess access, const std::string &path,
                  const std::string &what) {
    if (error) *error = hostErrorForErrno(err, access, path, what);
    return false;
}

} // namespace orl
