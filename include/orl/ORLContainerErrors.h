// The library's error domain, its codes and user-information keys, and containerSetError, the
// function through which the library builds and logs most of its own errors.
//
// Error out-parameter convention, followed by every operation of the library:
//  - An operation that can fail takes `ErrorRef *error` last and returns false (or an absent
//    result) on failure. Only the builders, whose work is to fill that location (containerSetError,
//    ORLContainer::setError, ORLContainerErrorsUpdateError), take it first.
//  - The out-parameter is written only when the caller gave one (`error != nullptr`); an absent
//    out-parameter never suppresses the failure or its log line.
//  - An operation that must inspect an inner failure passes a local slot to the inner call when
//    its own caller gave none.
//  - Host errors are passed on unchanged unless the operation says it annotates them.
//
// Thread-safety: every function here is reentrant.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>

#include <cstdint>
#include <optional>
#include <string>

// The library's error domain, "com.tevik.sandbox.container".
ORL_EXPORT extern const char *const kORLContainerErrorDomain;
// The user-information key that is true on an error carrying the permission diagnostic report.
ORL_EXPORT extern const char *const kORLContainerErrorsHasPermissionsDataKey;

// The codes of kORLContainerErrorDomain.
enum ORLContainerErrorCode : int64_t {
    ORLContainerErrorUnsupportedVersion = 0x4B590001,
    ORLContainerErrorBackupFailed = 0x4B590002,
    ORLContainerErrorInvalidPathSpecification = 0x4B590003,
    ORLContainerErrorInvalidMetadata = 0x4B590004,
    ORLContainerErrorInvalidMigrationManifest = 0x4B590005,
    ORLContainerErrorInvalidAction = 0x4B590006,
    ORLContainerErrorNotSandboxed = 0x4B590007,
    ORLContainerErrorActionFailed = 0x4B590008,
    ORLContainerErrorVariableUnavailable = 0x4B590009,
    ORLContainerErrorInvalidGroupIdentifier = 0x4B59000A,
};

namespace orl {
// POSIX code the library uses for invalid input (not EINVAL's 22).
inline constexpr int64_t kPOSIXInvalidInputCode = 100022;
} // namespace orl

// Logs "Container error: <message>" at debug level (when debug logging is on), then, when `error`
// is given, stores an error of `domain` and `code` whose user information holds exactly the
// localized description `message`. Always returns false.
ORL_EXPORT bool containerSetError(ErrorRef *error, const std::string &domain, int64_t code,
                                  const std::string &message);

// Permission errors: the POSIX or host domain with code EPERM, EACCES, EXDEV, ENOTDIR, EISDIR, EROFS,
// EMLINK or ELOOP (this system's errno values), and the host domain's 257 (read not permitted) and
// 513 (write not permitted). An absent error is none.
ORL_EXPORT bool ORLContainerErrorsIsPermissionsError(const ErrorRef &error);
// Other failures worth reporting: POSIX ENOENT, ENOSPC, EDQUOT; host ENOENT, ENOSPC, EDQUOT, 4, 256,
// 512, 514, 640, 642. The library does not call it; it is offered to callers that decide what to
// report.
ORL_EXPORT bool ORLContainerErrorsIsOtherReportableError(const ErrorRef &error);

// Replaces the error in `*error` by a copy whose description is the permission diagnostic report
// (the error's own description and domain, the auxiliary text, then owner, mode, flags, file system
// and ACL of every component of the read and write paths) and whose user information also holds
// kORLContainerErrorsHasPermissionsDataKey = true. Every other entry is kept. Does nothing when
// `error` is null or holds no error. Never fails and never logs.
ORL_EXPORT void ORLContainerErrorsRecordPermissionsError(const std::optional<std::string> &homeDirectory,
                                                         const std::optional<std::string> &containerPath,
                                                         const std::optional<std::string> &auxString,
                                                         const std::optional<std::string> &writePath,
                                                         const std::optional<std::string> &readPath,
                                                         ErrorRef *error);

// Replaces the error in `*error` by a copy with `message` put in front of its description
// ("<message>\n<old description>", or the message alone when it had none) and the entries of
// `extraUserInfo` added where the error has no entry of its own. Does nothing when `error` is null
// or holds no error.
ORL_EXPORT void ORLContainerErrorsUpdateError(ErrorRef *error, const std::optional<std::string> &message,
                                              const orl::UserInfo *extraUserInfo = nullptr);
