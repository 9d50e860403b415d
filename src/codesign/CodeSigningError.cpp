/*
 * Builds the user information of a code-signing error, wraps it in a HostError and returns false,
 * so that a failing function can report and return in one statement; the POSIX overload hands its
 * work to the other.
 */
#include "codesign/CodeSigningError.h"

#include "platform/LogFormat.h"

namespace orl {

bool codeSigningError(ErrorRef *error, CodeSigningErrorCode code, const std::string &description,
                      const std::optional<std::string> &path, ErrorRef underlying) {
    log::debug("Code signing error: {} ({})", description, static_cast<int64_t>(code));
    // The message is already logged by now, so a failure leaves a trace even without an error to
    // fill.
    if (!error) return false;
    UserInfo info{{kLocalizedDescriptionKey, description}};
    if (path) info.emplace(kFilePathErrorKey, *path);
    if (underlying) info.emplace(kUnderlyingErrorKey, std::move(underlying));
    *error = HostError::make(kCodeSigningErrorDomain, code, std::move(info));
    return false;
}

bool codeSigningError(ErrorRef *error, CodeSigningErrorCode code, const std::string &description,
                      const std::optional<std::string> &path, int posixError) {
    return codeSigningError(error, code, description, path,
                            posixError != 0 && error ? HostError::posix(posixError, {}, path) : ErrorRef());
}

} // namespace orl
