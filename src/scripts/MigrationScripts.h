// The helpers behind the migration scripts of ORLContainerUpgradeScript: the walk over the path
// items of a migration manifest, the preference-file pattern and the listing that turns matching
// names into move actions. Library-internal (src/scripts and src/mutable).
//
// Thread-safety: reentrant; no shared state.
#pragma once

#include <orl/HostError.h>
#include <orl/HostFileManager.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/PropertyList.h>

#include "container/WildcardMatcher.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orl {

// Reports ORLContainerErrorInvalidMigrationManifest "failed to parse migration manifest: <detail>".
bool manifestError(ErrorRef *error, const std::string &detail);

// Walks the value of "Move" or "Symlink": absent succeeds with no call; otherwise it must be an
// array whose members are strings S (the callback gets S, S) or arrays of exactly two strings
// (first, second). The first malformed member ends the walk with false and the manifest error
// that names it; the callbacks made until then stand.
bool enumerateMigrationPathsUsingBlock(
    const PlistValue *value, ErrorRef *error,
    const std::function<void(const std::string &, const std::string &)> &block);

// The script of a parsed migration manifest (see ORLContainerUpgradeScript).
ORLContainerUpgradeScriptRef scriptWithMigrationManifest(const PlistValue &manifest, ErrorRef *error);

// The preference files of a bundle identifier: "<id>.plist", or "<id>.*.plist" unless it ends in
// ".VqSharedFileList.plist", ignoring case.
class PreferenceFilePattern {
  public:
    explicit PreferenceFilePattern(const std::string &bundleId);
    bool matches(std::string_view name) const;

  private:
    WildcardMatcher _plain, _dotted, _sharedFileList;
};

// Move actions (S to S, S = `relativeDirectory`/<name>) for the names directly in
// `home`/`relativeDirectory` that `pattern` matches, sorted by name. A directory that does not
// exist gives none; another listing failure gives absent with the listing's error.
std::optional<std::vector<ORLContainerActionRef>>
actionsToMoveFilesMatchingPredicate(const std::string &home, const std::string &relativeDirectory,
                                    const PreferenceFilePattern &pattern, HostFileManager &fileManager,
                                    ErrorRef *error);

// Largest autosave information file that is read.
inline constexpr size_t kMaxAutosaveInformationSize = 4u << 20;

} // namespace orl
