// MigrationStream: the migration of a creation as a sequence of actions that are made one at a
// time, as they run, instead of a script that holds every action from the start. The preference
// files are kept as their names only (one buffer for all of them, sorted), and each one's move
// action is made when its turn comes and dropped after it ran; the autosave and manifest parts,
// bounded by the files they come from, stay scripts. So a creation that migrates 100,000 files
// keeps about the names' bytes, not an action object a file. Built by ORLMutableContainer (the
// creation, the resumed creation, migrateAndIgnoreActionFailures); script() gives the whole plan
// for callers that want to show it. Library-internal (src/scripts and src/mutable).
//
// Thread-safety: a value; its const operations may run on several threads at once.
#pragma once

#include <orl/HostError.h>
#include <orl/HostFileManager.h>
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ScriptProgressObserver.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ORLMutableContainer;

namespace orl {

class PreferenceFilePattern;

class MigrationStream {
  public:
    // Appends the actions of `script` (none when null).
    void appendScript(const ORLContainerUpgradeScriptRef &script);
    // Appends a move of each name directly in `home`/`relativeDirectory` that `pattern` matches,
    // in name order, as actionsToMoveFilesMatchingPredicate makes them (the same errors: a
    // missing folder gives none, another listing failure false with its error, nothing appended).
    bool appendMatchingNames(const std::string &home, const std::string &relativeDirectory,
                             const PreferenceFilePattern &pattern, HostFileManager &fileManager,
                             ErrorRef *error);
    // Appends the preference files of `bundleId` in `home`: "Library/Preferences", then
    // "Library/Preferences/ByHost" (scriptToMigratePreferences's actions and errors: the
    // identifier's sanity check, a folder that cannot be listed). On false the stream is to be
    // dropped.
    bool appendPreferenceFiles(const std::string &home, const std::string &bundleId, ErrorRef *error);
    size_t count() const { return _count; }
    // The action at `index` (below count()), made now: a new move action for a name, the script's
    // own action otherwise.
    ORLContainerActionRef actionAt(size_t index) const;
    // The whole plan as one script (every action made at once).
    ORLContainerUpgradeScriptRef script() const;

  private:
    // One part: a script's actions, or the sorted names of one folder (each a literal move of
    // `relativeDirectory`/name), kept as offsets into one buffer of NUL-terminated names.
    struct Part {
        ORLContainerUpgradeScriptRef script;
        std::string relativeDirectory;
        std::string names;
        std::vector<uint32_t> offsets;
        size_t size() const { return script ? script->actions().size() : offsets.size(); }
    };
    std::vector<Part> _parts;
    size_t _count = 0;
};

// Runs `count` actions, the one for each index made by `actionAt` when its turn comes, as
// runScriptWithContainer with a progress observer runs a script's (the observer hears each start
// and end, a tolerated failure as a failure; a failure ends the run unless failures are ignored;
// with failures ignored the error is cleared at the end).
bool runActions(ORLMutableContainer &container, bool ignoringActionFailures, HostFileManager &fileManager,
                ScriptProgressObserver &progress, ErrorRef *error, size_t count,
                const std::function<ORLContainerActionRef(size_t)> &actionAt);

// The same for the actions of `stream`, made one at a time.
bool runActions(ORLMutableContainer &container, bool ignoringActionFailures, HostFileManager &fileManager,
                ScriptProgressObserver &progress, ErrorRef *error, const MigrationStream &stream);

} // namespace orl
