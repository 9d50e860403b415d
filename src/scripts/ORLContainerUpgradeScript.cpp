/*
 * Builds immutable lists of actions and runs them in order against a container. Scripts made from
 * a caller's list pass through initWithActions, which turns null actions away, so enumerating,
 * appending and running can use each action without a check.
 */
#include <orl/ORLContainerUpgradeScript.h>

#include <stdexcept>

#include "fs/ContainerRun.h"

ORLContainerUpgradeScriptRef
ORLContainerUpgradeScript::scriptWithActions(const std::vector<ORLContainerActionRef> &actions) {
    return initWithActions(actions);
}

ORLContainerUpgradeScriptRef ORLContainerUpgradeScript::init() {
    return ORLContainerUpgradeScriptRef(new ORLContainerUpgradeScript({}));
}

ORLContainerUpgradeScriptRef
ORLContainerUpgradeScript::initWithActions(const std::vector<ORLContainerActionRef> &actions) {
    // Checked before the script exists, so a null surfaces where the list was made and not halfway
    // through a run.
    for (const auto &action : actions) {
        if (!action) throw std::invalid_argument("expected ContainerAction, got null");
    }
    return ORLContainerUpgradeScriptRef(new ORLContainerUpgradeScript(actions));
}

ORLContainerUpgradeScriptRef
ORLContainerUpgradeScript::scriptByAppendingScript(const ORLContainerUpgradeScript &other) const {
    // Works on a copy; both source scripts keep their own actions.
    std::vector<ORLContainerActionRef> all = _actions;
    all.insert(all.end(), other._actions.begin(), other._actions.end());
    return ORLContainerUpgradeScriptRef(new ORLContainerUpgradeScript(std::move(all)));
}

void ORLContainerUpgradeScript::enumerateActionsUsingBlock(
    const std::function<void(const ORLContainerActionRef &action, bool *stop)> &block) const {
    bool stop = false;
    for (const auto &action : _actions) {
        // The block sees the action at which it sets `stop`; only later ones are skipped.
        block(action, &stop);
        if (stop) break;
    }
}

bool ORLContainerUpgradeScript::runScriptWithContainer(ORLMutableContainer &container,
                                                       bool ignoringActionFailures,
                                                       HostFileManager &fileManager, ErrorRef *error) const {
    // One run for the whole script: its actions share the run's descriptors and kept folders.
    orl::ContainerRun run(container, fileManager);
    for (const auto &action : _actions) {
        if (!action->performWithContainer(container, fileManager, error) && !ignoringActionFailures)
            return false;
    }
    // Ignored failures may have left an error behind, which would contradict the success returned.
    if (ignoringActionFailures && error) error->reset();
    return true;
}
