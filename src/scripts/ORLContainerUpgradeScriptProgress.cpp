// Running a script while a progress observer listens.
#include <orl/ORLContainerUpgradeScript.h>

#include <orl/HostFileManager.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLMutableContainer.h>

#include "actions/LogError.h"
#include "essentials/ErrorSlot.h"
#include "fs/ContainerRun.h"
#include "scripts/MigrationStream.h"

namespace {

// The error an observer hears for an action that succeeded only by tolerating failures: the one
// failure's own error, or one error that lists them all.
ErrorRef toleratedError(const std::vector<orl::ToleratedFailure> &failures) {
    if (failures.size() == 1 && failures.front().error) return failures.front().error;
    std::string text;
    for (const auto &f : failures)
        text += (text.empty() ? "" : "; ") + f.text();
    return HostError::withDescription(kORLContainerErrorDomain, ORLContainerErrorActionFailed, text);
}

} // namespace

namespace orl {

bool runActions(ORLMutableContainer &container, bool ignoringActionFailures, HostFileManager &fileManager,
                ScriptProgressObserver &progress, ErrorRef *error, size_t count,
                const std::function<ORLContainerActionRef(size_t)> &actionAt) {
    // One run for all the actions: they share the run's descriptors and kept folders.
    ContainerRun run(container, fileManager);
    for (size_t i = 0; i < count; ++i) {
        // Made now and dropped after it ran (a streamed migration keeps no action for long).
        const ORLContainerActionRef action = actionAt(i);
        const std::string description = action->description();
        progress.actionWillStart(i, count, description);
        // The observer hears the action's own error even when the caller gave no slot, and a
        // failure the action logged and tolerated as a failure too.
        ErrorSlot slot(error);
        ToleratedFailures tolerated;
        const bool ok = action->performWithContainer(container, fileManager, slot);
        if (!ok)
            progress.actionDidFinish(i, count, description, false, *slot);
        else if (!tolerated.failures.empty())
            progress.actionDidFinish(i, count, description, false, toleratedError(tolerated.failures));
        else
            progress.actionDidFinish(i, count, description, true, nullptr);
        if (!ok && !ignoringActionFailures) return false;
    }
    if (ignoringActionFailures && error) error->reset();
    return true;
}

} // namespace orl

bool ORLContainerUpgradeScript::runScriptWithContainer(ORLMutableContainer &container,
                                                       bool ignoringActionFailures,
                                                       HostFileManager &fileManager,
                                                       orl::ScriptProgressObserver &progress,
                                                       ErrorRef *error) const {
    return orl::runActions(container, ignoringActionFailures, fileManager, progress, error, _actions.size(),
                           [this](size_t index) { return _actions[index]; });
}
