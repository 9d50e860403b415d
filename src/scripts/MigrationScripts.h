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

// Whether a listing or reading error says that the item does not exist (POSIX ENOENT, host 4 or
// 260).
bool isFileNotFound(const ErrorRef &error);

// Reports ORLContainerErrorInvalidMigrationManifest "failed to parse migration manifest: <detail>".
bool manifestError(ErrorRef *error, const std::string &detail);

// Walks the value of "Move" or "Symlink": absent succeeds with no call; otherwise it must be an
// array whose members are strings S (the callback gets S, S) or arrays of exactly two strings
// (first, second). The first malformed member ends the walk with false and the manifest error
// that names it; the callbacks made until then stand.
bool enumerateMigrationPathsUsingBlock(
    const PlistValue *value, ErrorRef *error,
    const std::function<void(const std::string &, const std::string &)> &block);

// A specification of a migration manifest that names a place in the user's home (the first of a
// "Move" or "Symlink" item), and the entry it came from for messages ("\"Move\" item 2").
struct ManifestSource {
    std::string specification;
    std::string entry;
};

// The script of a parsed migration manifest (see ORLContainerUpgradeScript). Besides the shape, a
// specification with a ".." component and a "MigrateScriptsForApplication" name that is not one
// folder name (empty, ".", "..", a "/", a NUL byte or a "${" reference) are manifest errors
// naming the entry. `sources`, when given, receives the home-side specifications, for the caller
// that can evaluate them (they must lie inside the home directory).
ORLContainerUpgradeScriptRef scriptWithMigrationManifest(const PlistValue &manifest, ErrorRef *error,
                                                         std::vector<ManifestSource> *sources = nullptr);

// The manifest error for a source that lies outside the home directory.
bool manifestSourceOutsideHomeError(ErrorRef *error, const ManifestSource &source, const std::string &path);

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
