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
#include <orl/ScriptProgressObserver.h>
#include <orl/URL.h>

#include <functional>
#include <memory>
#include <vector>

class HostFileManager;
class ORLMutableContainer;
class ORLContainerUpgradeScript;

// How scripts are held: immutable and shared.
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
    bool runScriptWithContainer(ORLMutableContainer &container, bool ignoringActionFailures,
                                HostFileManager &fileManager, ErrorRef *error = nullptr) const;

    // The same run, telling `progress` about each action before and after it runs (with its
    // description, whether it succeeded and its error).
    bool runScriptWithContainer(ORLMutableContainer &container, bool ignoringActionFailures,
                                HostFileManager &fileManager, orl::ScriptProgressObserver &progress,
                                ErrorRef *error = nullptr) const;

    // ---- Migration scripts ----

    // The script of an application's migration manifest, a property list (XML or binary) whose
    // top level is a dictionary: the "Move" items as move actions, then the "Symlink" items as
    // symlink actions (an item is a string S, meaning S and S, or an array of two strings), then
    // for each name of "MigrateScriptsForApplication" (a string or an array of strings) the
    // move of the contents of "${RealHome}/Library/Scripts/Applications/<name>" to
    // "${RealHome}/Library/Application Scripts/${ContainerId}", the unlink of the former and a
    // link from the former to the latter. Null when the file cannot be read or parsed (the
    // host's error unchanged), and with ORLContainerErrorInvalidMigrationManifest "failed to
    // parse migration manifest: <detail>" when its content is malformed or yields no action, when
    // a path specification has a ".." component, or when a "MigrateScriptsForApplication" name is not
    // one folder name (empty, ".", "..", a "/", a NUL byte or "${"); the detail names the entry.
    // (Creation also requires the places a manifest names in the home to lie inside it.)
    static ORLContainerUpgradeScriptRef scriptWithContentsOfMigrationManifestAtURL(const orl::URL &url,
                                                                                   ErrorRef *error = nullptr);
    // Move actions for the preference files of `bundleId` directly in `homeDirectory`'s
    // "Library/Preferences" and "Library/Preferences/ByHost": "<id>.plist" and "<id>.*.plist"
    // except "*.VqSharedFileList.plist", ignoring case, each moved by its literal name
    // (actionMoveLiteralPath). A missing directory adds nothing. Null with the sanity check's
    // error (POSIX 100022) for an unusable identifier, and with the listing's error when either
    // directory exists but cannot be listed (its files would be left behind).
    static ORLContainerUpgradeScriptRef scriptToMigratePreferences(const std::string &homeDirectory,
                                                                   const std::string &bundleId,
                                                                   ErrorRef *error = nullptr);
    // Move actions (literal paths) for "Library/Autosave Information/<bundleId>.plist" (read as a
    // regular file only, of bounded size) and for each document its entries'
    // "autosavedContentsBookmark" resolves to; entries whose bookmark is missing or does not resolve are
    // skipped. A missing file gives a script without actions. Null with host code 256 "expected array, got
    // <type>" / "expected dictionary, got <type>" for the wrong shape, and with the read or parse error.
    static ORLContainerUpgradeScriptRef scriptToMigrateAutosaveDocuments(const std::string &homeDirectory,
                                                                         const std::string &bundleId,
                                                                         ErrorRef *error = nullptr);

    // The actions, in the order they run.
    const std::vector<ORLContainerActionRef> &actions() const { return _actions; }

  private:
    explicit ORLContainerUpgradeScript(std::vector<ORLContainerActionRef> actions)
        : _actions(std::move(actions)) {}

    const std::vector<ORLContainerActionRef> _actions;
};
