/*
 * Supplies do-nothing bodies for the progress callbacks, so a notification that no subclass
 * handles has no effect and its arguments are ignored.
 */
#include <orl/ScriptProgressObserver.h>

namespace orl {

ScriptProgressObserver::~ScriptProgressObserver() = default;

void ScriptProgressObserver::actionWillStart(size_t, size_t, const std::string &) {}

void ScriptProgressObserver::actionDidFinish(size_t, size_t, const std::string &, bool, const ErrorRef &) {}

void ScriptProgressObserver::itemArchived(const std::string &, const std::string &) {}

} // namespace orl
