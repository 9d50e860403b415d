/*
 * Sorts errors by domain first and then by code, because the same number means different things
 * across domains.
 */
#include "actions/IsFileNotFoundError.h"

#include <cerrno>

namespace orl {

bool isFileNotFoundError(const ErrorRef &error) {
    if (!error) return false;
    if (error->domain() == kHostErrorDomain)
        return error->code() == kHostErrorFileNoSuchFile || error->code() == kHostErrorFileReadNoSuchFile;
    return error->isDomain(kPOSIXErrorDomain, ENOENT);
}

} // namespace orl
