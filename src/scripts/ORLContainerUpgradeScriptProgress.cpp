// Running a script while a progress observer listens.
#include <orl/ORLContainerUpgradeScript.h>

#include <orl/HostFileManager.h>
#include <orl/ORLMutableContainer.h>

#include "essentials/ErrorSlot.h"
#include "fs/ContainerRun.h"

bool ORLContainerUpgradeScript::runScriptWithContainer(ORLMutableContainer &container,
                                                       bool ignoringActionFailures,
                                                       HostFileManager &fileManager,
                                                       orl::ScriptProgressObserver &progress,
                                                       ErrorRef *error) const {
    // One run for the whole script: its actions share the run's descriptors and kept folders.
    orl::ContainerRun run(container, fileManager);
    const size_t count = _actions.size();
    for (size_t i = 0; i < count; ++i) {
        const auto &action = _actions[i];
        const std::string description = action->description();
        progress.actionWillStart(i, count, description);
        // The observer hears the action's own error even when the caller gave no slot.
        orl::ErrorSlot slot(error);
        const bool ok = action->performWithContainer(container, fileManager, slot);
        progress.actionDidFinish(i, count, description, ok, ok ? nullptr : *slot);
        if (!ok && !ignoringActionFailures) return false;
    }
    if (ignoringActionFailures && error) error->reset();
    return true;
}
