// ScriptProgressObserver: hears the actions of a script run start and end, so that a caller of a
// long piece of work (creating, upgrading or migrating a container) can show how far it got.
//
// A caller passes one to the operations that take it; the run calls it on the running thread,
// once before and once after each action, in script order. The observer must not call back into
// the container being worked on. Its default methods do nothing.
//
// Thread-safety: called from the thread that runs the script only.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>

#include <cstddef>
#include <string>

namespace orl {

class ORL_EXPORT ScriptProgressObserver {
  public:
    virtual ~ScriptProgressObserver();

    // Before the action at `index` (0-based) of `count` runs; `description` is the action's text.
    virtual void actionWillStart(size_t index, size_t count, const std::string &description);
    // After it ran: `succeeded` tells how it ended, `error` holds its error when it failed (also
    // when the run ignores the failure and goes on).
    virtual void actionDidFinish(size_t index, size_t count, const std::string &description, bool succeeded,
                                 const ErrorRef &error);
    // After the container moved `item` into its archive as `archived` (both absolute paths), while
    // an action of the run archived what it replaces.
    virtual void itemArchived(const std::string &item, const std::string &archived);
};

} // namespace orl
