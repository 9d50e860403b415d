// logError: logs a failed step of an action together with its error. Library-internal; the move
// and copy actions (and the unshare-preference action) use it for failures they tolerate.
//
// Thread-safety: reentrant (the log facade is).
#pragma once

#include <orl/HostError.h>

#include <string>

namespace orl {

// Writes "<message>: <reason>" at error level, where the reason is the error's failure reason
// (its description when it has none). With no location (`error` null) the reason is that of a
// placeholder error, "detailed error information not available"; with a location that holds no
// error nothing is logged. Never changes `*error`.
void logError(const std::string &message, const ErrorRef *error);

} // namespace orl
