// ORLContainerUpgradeScript: an ordered, immutable list of container actions that is run against
// one writable container.
//
// Scripts come from the layout schema (ORLContainerSchema::upgradeScriptFromSchemaVersion turns
// the entries from a version up to the current one into one script) and from the migration of an
// application's data. Appending makes a new script; a script never changes. Shared as
// std::shared_ptr<const ORLContainerUpgradeScript>.
//
// Thread-safety: immutable; share freely between threads. Running a script takes no lock and runs
// every action on the caller's thread (normally the container's serial queue).
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/ORLContainerAction.h>

#include <functional>
#include <memory>
#include <vector>

class HostFileManager;
class ORLMutableContainer;
class ORLContainerUpgradeScript;

using ORLContainerUpgradeScriptRef = std::shared_ptr<const ORLContainerUpgradeScript>;

class ORL_EXPORT ORLContainerUpgradeScript {
  public:
    // A script made by initWithActions.
    static ORLContainerUpgradeScriptRef scriptWithActions(const std::vector<ORLContainerActionRef> &actions);
    // A script with no actions.
    static ORLContainerUpgradeScriptRef init();
    // A script of a copy of `actions`, in order (later changes to the caller's vector do not reach
    // it). A null element raises std::invalid_argument "expected ContainerAction, got null"; no
    // script is made.
    static ORLContainerUpgradeScriptRef initWithActions(const std::vector<ORLContainerActionRef> &actions);

    // A new script: this script's actions followed by `other`'s. Neither changes.
    ORLContainerUpgradeScriptRef scriptByAppendingScript(const ORLContainerUpgradeScript &other) const;

    // Calls `block` for each action in order with a stop flag that starts false; when the block
    // sets it, the enumeration ends after that call.
    void enumerateActionsUsingBlock(
        const std::function<void(const ORLContainerActionRef &action, bool *stop)> &block) const;

    // Performs each action in order on `container` with `fileManager`, passing `error` through
    // unchanged to each. Without `ignoringActionFailures` the first failing action stops the run:
    // false, with that action's error in `error` (nothing done before is undone). With it, every
    // action runs, the result is true and `error` is cleared at the end. Logs nothing.
    // (Overloads that take a progress observer keep this signature.)
    bool runScriptWithContainer(ORLMutableContainer &container, bool ignoringActionFailures,
                                HostFileManager &fileManager, ErrorRef *error = nullptr) const;

    const std::vector<ORLContainerActionRef> &actions() const { return _actions; }

  private:
    explicit ORLContainerUpgradeScript(std::vector<ORLContainerActionRef> actions)
        : _actions(std::move(actions)) {}

    const std::vector<ORLContainerActionRef> _actions;
};
