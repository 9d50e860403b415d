/*
 * Reports failures that an action tolerates, to the log and to a collector on the same thread.
 * Collectors form a stack through a thread-local pointer: each remembers the one it replaced and
 * puts it back when destroyed. logError hands a failure to the top collector only, so an outer one
 * does not see what an inner one gathered.
 */
#include "actions/LogError.h"

#include <orl/ORLContainerErrors.h>

#include "platform/LogFormat.h"

namespace orl {
namespace {
thread_local ToleratedFailures *tCollector = nullptr;

// `shown` must not be null. The reason is tried first, then the description, then the summary.
std::string reasonOf(const ErrorRef &shown) {
    // Host errors rarely carry a failure reason; their description says what failed instead.
    return shown->failureReason().value_or(shown->localizedDescription().value_or(shown->summary()));
}
} // namespace

// `_outer` is read before the body overwrites tCollector; collectors must therefore be destroyed
// in reverse order of creation, on their own thread.
ToleratedFailures::ToleratedFailures() : _outer(tCollector) {
    tCollector = this;
}

ToleratedFailures::~ToleratedFailures() {
    tCollector = _outer;
}

// Without an error the message stands alone, with no colon and no placeholder reason.
std::string ToleratedFailure::text() const {
    return error ? message + ": " + reasonOf(error) : message;
}

void logError(const std::string &message, const ErrorRef *error) {
    ErrorRef shown;
    if (!error) {
        shown = HostError::make(
            kORLContainerErrorDomain, ORLContainerErrorActionFailed,
            {{kLocalizedFailureReasonErrorKey, std::string("detailed error information not available")}});
    } else {
        shown = *error;
    }
    // Leaves before both the log and the collector, so a location holding no error records nothing
    // at all.
    if (!shown) return;
    log::error("{}: {}", message, reasonOf(shown));
    // Stores the caller's error or null, not the placeholder made above, so a reader can tell that
    // no error was given.
    if (tCollector) tCollector->failures.push_back({message, error ? *error : nullptr});
}

} // namespace orl
