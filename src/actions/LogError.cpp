#include "actions/LogError.h"

#include <orl/ORLContainerErrors.h>

#include "platform/LogFormat.h"

namespace orl {

void logError(const std::string &message, const ErrorRef *error) {
    ErrorRef shown;
    if (!error) {
        shown = HostError::make(
            kORLContainerErrorDomain, ORLContainerErrorActionFailed,
            {{kLocalizedFailureReasonErrorKey, std::string("detailed error information not available")}});
    } else {
        shown = *error;
    }
    if (!shown) return;
    // Host errors rarely carry a failure reason; their description says what failed instead.
    std::string reason =
        shown->failureReason().value_or(shown->localizedDescription().value_or(shown->summary()));
    log::error("{}: {}", message, reason);
}

} // namespace orl
