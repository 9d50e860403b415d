// logError: logs a failed step of an action together with its error. Library-internal; the move
// and copy actions (and the unshare-preference action) use it for failures they tolerate.
//
// ToleratedFailures: the failures that logError reports on one thread while a collector lives, so
// that a script run can tell which of its actions succeeded only by tolerating a failure.
//
// Thread-safety: reentrant (the log facade is); a collector belongs to the thread that made it.
#pragma once

#include <orl/HostError.h>

#include <string>
#include <vector>

namespace orl {

// Writes "<message>: <reason>" at error level, where the reason is the error's failure reason
// (its description when it has none). With no location (`error` null) the reason is that of a
// placeholder error, "detailed error information not available"; with a location that holds no
// error nothing is logged. Never changes `*error`.
// Also adds the failure (`message` and the error, null without one) to the innermost collector
// of the calling thread, if there is one.
void logError(const std::string &message, const ErrorRef *error);

struct ToleratedFailure {
    std::string message; // what logError was told ("failed to move A to B")
    ErrorRef error;      // the error it logged; null when there was none
    // "<message>: <reason>", the reason as logError logs it.
    std::string text() const;
};

// Collects, while it lives, the failures logged on the thread that made it (collectors nest:
// the innermost hears them).
class ToleratedFailures {
  public:
    ToleratedFailures();
    ~ToleratedFailures();
    ToleratedFailures(const ToleratedFailures &) = delete;
    ToleratedFailures &operator=(const ToleratedFailures &) = delete;
    std::vector<ToleratedFailure> failures;

  private:
    friend void logError(const std::string &, const ErrorRef *);
    ToleratedFailures *_outer;
};

} // namespace orl
