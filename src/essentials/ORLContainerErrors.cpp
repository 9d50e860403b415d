/*
 * Builds, classifies and enriches the errors that container operations hand back through an
 * ErrorRef out-parameter. setContainerError creates them and returns false, so a caller can log,
 * store and fail in one return statement. The two predicates sort an existing error by domain and
 * code. The Record and Update functions build a new HostError with the same domain and code but
 * richer user information, and put it in the caller's slot; without a slot or a stored error they
 * do nothing.
 */
#include <orl/ORLContainerErrors.h>

#include "essentials/ContainerError.h"
#include "essentials/PermissionDiagnostics.h"
#include "hostfs/SanitizedPath.h"
#include "platform/LogFormat.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

using orl::kPOSIXErrorDomain;

const char *const kORLContainerErrorDomain = "com.tevik.sandbox.container";
const char *const kORLContainerErrorsHasPermissionsDataKey = "kORLContainerErrorsHasPermissionsDataKey";

bool orl::setContainerError(ErrorRef *error, const std::string &domain, int64_t code,
                            const std::string &message, const std::optional<std::string> &path) {
    if (path)
        log::debug("Container error for path {}: {}", *path, message);
    else
        log::debug("Container error: {}", message);
    // Logging has already happened, so a caller that passes no out-parameter still leaves a trace
    // at debug level.
    if (error) {
        UserInfo info{{kLocalizedDescriptionKey, message}};
        if (path) info.emplace(kFilePathErrorKey, *path);
        *error = HostError::make(domain, code, std::move(info));
    }
    return false;
}

bool containerSetError(ErrorRef *error, const std::string &domain, int64_t code, const std::string &message) {
    return orl::setContainerError(error, domain, code, message);
}

bool ORLContainerErrorsIsPermissionsError(const ErrorRef &error) {
    if (!error) return false;
    bool posix = error->domain() == orl::kPOSIXErrorDomain;
    bool host = error->domain() == orl::kHostErrorDomain;
    // Codes have meaning only within a domain, so an equal number from a third domain is not
    // classified.
    if (!posix && !host) return false;
    // The classes name POSIX errors; their numbers are this system's errno values (ELOOP is 40 on
    // Linux), so that a failure of a real system call is classified by what it means.
    switch (error->code()) {
    case EPERM:
    case EACCES:
    // setLeadsOutOfContainerError passes this code with the POSIX domain for a path that leaves
    // the container through a link.
    case EXDEV:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case EMLINK:
    case ELOOP:
        return true;
    // These two codes are defined for the host domain; the same number under the POSIX domain
    // gives false.
    case orl::kHostErrorFileReadNoPermission:
    case orl::kHostErrorFileWriteNoPermission:
        return host;
    default:
        return false;
    }
}

bool ORLContainerErrorsIsOtherReportableError(const ErrorRef &error) {
    if (!error) return false;
    if (error->domain() == orl::kPOSIXErrorDomain) {
        // ENOENT, ENOSPC and EDQUOT; Linux has no errno for the two authentication failures.
        switch (error->code()) {
        case ENOENT:
        case ENOSPC:
        case EDQUOT:
            return true;
        default:
            return false;
        }
    }
    if (error->domain() == orl::kHostErrorDomain) {
        switch (error->code()) {
        case ENOENT:
        case ENOSPC:
        case EDQUOT:
        case orl::kHostErrorFileNoSuchFile:
        case orl::kHostErrorFileReadUnknown:
        case orl::kHostErrorFileWriteUnknown:
        case orl::kHostErrorFileWriteInvalidFileName:
        case orl::kHostErrorFileWriteOutOfSpace:
        case orl::kHostErrorFileWriteVolumeReadOnly:
            return true;
        default:
            return false;
        }
    }
    return false;
}

// Replaces the description with a multi-line report: the original description, the domain and
// code, the optional extra text, then a component walk for the read path and the write path.
void ORLContainerErrorsRecordPermissionsError(const std::optional<std::string> &homeDirectory,
                                              const std::optional<std::string> &containerPath,
                                              const std::optional<std::string> &auxString,
                                              const std::optional<std::string> &writePath,
                                              const std::optional<std::string> &readPath, ErrorRef *error) {
    if (!error || !*error) return;
    const HostError &original = **error;
    std::vector<std::string> lines;
    // One entry that holds two lines. A POSIX error with code 13 and description "Copy failed"
    // gives "Copy failed", then the domain followed by ":13 Permission denied"; strerror is used
    // only for POSIX codes, since other domains number differently.
    lines.push_back(fmt::format(
        "{}\n{}:{} {}", original.localizedDescription().value_or(""), original.domain(), original.code(),
        original.domain() == kPOSIXErrorDomain ? std::strerror(static_cast<int>(original.code())) : ""));
    // The empty entry becomes a blank line between the heading and the details when the lines are
    // joined.
    lines.emplace_back();
    if (auxString) lines.push_back(*auxString);
    if (readPath) {
        lines.push_back("RD/SRC: " + orl::sanitizedPath(*readPath, homeDirectory));
        orl::getPermissionsBacktrace(homeDirectory, containerPath, *readPath, lines);
    }
    // The optionals are compared whole: equal read and write paths are walked once, under RD/SRC,
    // while a write path without a read path still gets its own section.
    if (writePath && writePath != readPath) {
        lines.push_back("WR/DST: " + orl::sanitizedPath(*writePath, homeDirectory));
        orl::getPermissionsBacktrace(homeDirectory, containerPath, *writePath, lines);
    }
    std::string report;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) report += '\n';
        report += lines[i];
    }
    // Starting from a copy keeps the other entries, such as the file path. The old description is
    // not lost, because the report begins with it.
    orl::UserInfo info = original.userInfo();
    info[orl::kLocalizedDescriptionKey] = report;
    info[kORLContainerErrorsHasPermissionsDataKey] = true;
    *error = HostError::make(original.domain(), original.code(), std::move(info));
}

void ORLContainerErrorsUpdateError(ErrorRef *error, const std::optional<std::string> &message,
                                   const orl::UserInfo *extraUserInfo) {
    if (!error || !*error) return;
    orl::UserInfo info;
    if (extraUserInfo) info = *extraUserInfo;
    // The error's own entries are copied over the extra ones, so on a shared key the error's value
    // wins.
    for (auto &[key, value] : (*error)->userInfo())
        info[key] = value;
    std::optional<std::string> old;
    // Looked up after the merge, so a description from extraUserInfo serves when the error has
    // none. A value that is not a string counts as no description.
    if (auto it = info.find(orl::kLocalizedDescriptionKey); it != info.end())
        if (auto *s = std::get_if<std::string>(&it->second)) old = *s;
    // The new message goes on top: "Restore failed" over "No space left" gives the two texts on
    // separate lines. Without a message the merged description stays as it is.
    if (message) info[orl::kLocalizedDescriptionKey] = old ? *message + "\n" + *old : *message;
    *error = HostError::make((*error)->domain(), (*error)->code(), std::move(info));
}
