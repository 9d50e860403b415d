#include <orl/ORLContainerErrors.h>

#include "platform/LogFormat.h"

const char *const kORLContainerErrorDomain = "com.tevik.sandbox.container";
const char *const kORLContainerErrorsHasPermissionsDataKey = "kORLContainerErrorsHasPermissionsDataKey";

bool containerSetError(ErrorRef *error, const std::string &domain, int64_t code, const std::string &message) {
    orl::log::debug("Container error: {}", message);
    if (error) *error = HostError::withDescription(domain, code, message);
    return false;
}
