// The one builder of the library's own errors, behind containerSetError, ORLContainer::setError
// and the archive listing: it logs the error at debug level and stores it when the caller gave an
// out-parameter. Library-internal.
//
// Thread-safety: reentrant.
#pragma once

#include <orl/HostError.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orl {

// Logs "Container error for path <path>: <message>" at debug level, or "Container error:
// <message>" without a path; then, when `error` is given, stores an error of `domain` and `code`
// whose user information holds the localized description `message` and, with a path, the file
// path. Always returns false.
bool setContainerError(ErrorRef *error, const std::string &domain, int64_t code, const std::string &message,
                       const std::optional<std::string> &path = std::nullopt);

} // namespace orl
