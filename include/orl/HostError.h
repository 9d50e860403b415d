// HostError: the platform's error object, shared by every layer of the library.
//
// An error is a domain, an integer code and a user-information dictionary. Errors are immutable
// once made and shared through ErrorRef. Operations that can fail take an `ErrorRef *error`
// out-parameter as their last argument: a null pointer means the caller wants no error, otherwise
// the operation stores a new error there on failure and leaves it alone on success.
//
// Thread-safety: HostError objects are immutable and may be read from any thread.
#pragma once

#include <orl/Export.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class HostError;
// How errors are passed around: shared and immutable; null means no error.
using ErrorRef = std::shared_ptr<const HostError>;

namespace orl {

// Domains of errors that the platform layer produces.
ORL_EXPORT extern const char *const kPOSIXErrorDomain; // code is an errno value
ORL_EXPORT extern const char *const kHostErrorDomain;  // code is a host file-services code

// Host file-services codes.
enum HostErrorCode : int64_t {
    kHostErrorFileNoSuchFile = 4,
    kHostErrorFileReadUnknown = 256,
    kHostErrorFileReadNoPermission = 257,
    kHostErrorFileReadNoSuchFile = 260,
    kHostErrorFileReadCorruptFile = 259,
    kHostErrorFileWriteUnknown = 512,
    kHostErrorFileWriteNoPermission = 513,
    kHostErrorFileWriteInvalidFileName = 514,
    kHostErrorFileWriteFileExists = 516,
    kHostErrorFileWriteOutOfSpace = 640,
    kHostErrorFileWriteVolumeReadOnly = 642,
};

// User-information keys that the platform defines. The library's own key,
// kORLContainerErrorsHasPermissionsDataKey, is in ORLContainerErrors.h.
ORL_EXPORT extern const char *const kLocalizedDescriptionKey;
ORL_EXPORT extern const char *const kFilePathErrorKey;
ORL_EXPORT extern const char *const kUnderlyingErrorKey;
ORL_EXPORT extern const char *const kLocalizedFailureReasonErrorKey;

// A user-information value: a string, a boolean, an integer or another error.
using UserInfoValue = std::variant<std::string, bool, int64_t, ErrorRef>;
// A user-information dictionary, keyed by name.
using UserInfo = std::map<std::string, UserInfoValue>;

} // namespace orl

class ORL_EXPORT HostError {
  public:
    // An error of `domain` with `code` and the user information.
    HostError(std::string domain, int64_t code, orl::UserInfo userInfo = {});

    // Convenience constructors.
    static ErrorRef make(std::string domain, int64_t code, orl::UserInfo userInfo = {});
    static ErrorRef withDescription(std::string domain, int64_t code, std::string description);
    // A POSIX-domain error for errno value `err`: description "<what>: <strerror>" when `what` is
    // not empty, else strerror alone; the file path entry when `path` is given.
    static ErrorRef posix(int err, const std::string &what = {},
                          const std::optional<std::string> &path = std::nullopt);

    // The domain, the code within it, and the user information.
    const std::string &domain() const { return _domain; }
    int64_t code() const { return _code; }
    const orl::UserInfo &userInfo() const { return _userInfo; }

    // Typed access to the common entries; absent when the entry is missing or of another type.
    std::optional<std::string> localizedDescription() const;
    std::optional<std::string> filePath() const;
    ErrorRef underlyingError() const;
    std::optional<std::string> failureReason() const;
    std::optional<std::string> stringForKey(const std::string &key) const;
    std::optional<bool> boolForKey(const std::string &key) const;

    // Whether this error has `domain` and `code`.
    bool isDomain(const std::string &domain, int64_t code) const {
        return _domain == domain && _code == code;
    }

    // "description (domain code)" for logs and the command line.
    std::string summary() const;

  private:
    std::string _domain;
    int64_t _code;
    orl::UserInfo _userInfo;
};

namespace orl {

// Stores `value` in the out-parameter when one was given. Returns false, so that a failing
// operation can `return storeError(error, ...)`.
inline bool storeError(ErrorRef *error, ErrorRef value) {
    if (error) *error = std::move(value);
    return false;
}

// The generic exception of the platform: a name, a reason text and user information.
class ORL_EXPORT HostException : public std::exception {
  public:
    // An exception named `name` (kGenericException, ...) with the reason text.
    HostException(std::string name, std::string reason, UserInfo userInfo = {});
    // The reason text.
    const char *what() const noexcept override { return _reason.c_str(); }
    // The name, the reason text and the user information.
    const std::string &name() const { return _name; }
    const std::string &reason() const { return _reason; }
    const UserInfo &userInfo() const { return _userInfo; }

  private:
    std::string _name;
    std::string _reason;
    UserInfo _userInfo;
};

// Names of exceptions raised by the host file handle.
ORL_EXPORT extern const char *const kFileHandleOperationException;
// Name of the generic exception (a broken installation, such as an unreadable schema resource).
ORL_EXPORT extern const char *const kGenericException;

} // namespace orl
