// Errors of the code-signing service (kCodeSigningErrorDomain), built in one place so that every
// one has the same user-information layout: the description, the file path when a file is
// concerned, and the POSIX error of a failed call as the underlying error. Each is logged at
// debug level.
//
// Thread-safety: reentrant.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/HostError.h>

#include <optional>
#include <string>

namespace orl {

// Stores a code-signing error in `error` when one was given and returns false. `posixError` 0
// means no underlying error.
bool codeSigningError(ErrorRef *error, CodeSigningErrorCode code, const std::string &description,
                      const std::optional<std::string> &path = std::nullopt, int posixError = 0);
// The same with another error (a property-list reader's, say) as the underlying error.
bool codeSigningError(ErrorRef *error, CodeSigningErrorCode code, const std::string &description,
                      const std::optional<std::string> &path, ErrorRef underlying);

} // namespace orl
