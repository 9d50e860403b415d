/*
 * Collects a migration as a list of parts, each a finished script or the sorted names of one
 * folder, and turns an index into an action on demand. The append methods fill the parts and keep
 * the running count equal to the sum of their sizes; actionAt relies on that sum to find the part
 * an index falls in. Append everything first, then run the stream with runActions or expand it
 * with script().
 */
#include "scripts/MigrationStream.h"

#include <orl/ORLBundleIdPassesSanityCheck.h>
#include <orl/Path.h>

#include "scripts/MigrationScripts.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

namespace orl {

void MigrationStream::appendScript(const ORLContainerUpgradeScriptRef &script) {
    if (!script || script->actions().empty()) return;
    Part part;
    part.script = script;
    _count += part.size();
    _parts.push_back(std::move(part));
}

bool MigrationStream::appendMatchingNames(const std::string &home, const std::string &relativeDirectory,
                                          const PreferenceFilePattern &pattern, HostFileManager &fileManager,
                                          ErrorRef *error) {
    // Filled locally and added to the stream only at the end, so a failed listing leaves the
    // stream as it was.
    Part part;
    part.relativeDirectory = relativeDirectory;
    bool tooMany = false;
    ErrorRef listError;
    const bool listed = fileManager.enumerateDirectory(
        path::appendingComponent(home, relativeDirectory),
        [&](std::string_view name) {
            // The callback cannot end the listing, so after an overflow it just ignores the
            // remaining names.
            if (tooMany || !pattern.matches(name)) return;
            // Offsets are 32 bits wide; the 1 is the terminating NUL.
            if (part.names.size() + name.size() + 1 > std::numeric_limits<uint32_t>::max()) {
                tooMany = true;
                return;
            }
            part.offsets.push_back(static_cast<uint32_t>(part.names.size()));
            part.names.append(name);
            part.names.push_back('\0');
        },
        &listError);
    if (!listed) {
        // Success without touching the caller's `error`: a missing folder has nothing to move.
        if (isFileNotFound(listError)) return true;
        return storeError(error, listError);
    }
    if (tooMany)
        return storeError(error, HostError::posix(EOVERFLOW, "too many names to migrate",
                                                  path::appendingComponent(home, relativeDirectory)));
    // Taken only now that the buffer has stopped growing, as an append could reallocate it. Only
    // the offsets are sorted: "b.plist" then "a.plist" gives offsets 0 and 8, which become 8 and 0
    // while the text stays put.
    const char *base = part.names.data();
    std::sort(part.offsets.begin(), part.offsets.end(), [base](uint32_t a, uint32_t b) {
        return std::string_view(base + a) < std::string_view(base + b);
    });
    part.offsets.shrink_to_fit();
    if (part.offsets.empty()) return true;
    // Counted before the move below, which empties the part's offsets.
    _count += part.size();
    _parts.push_back(std::move(part));
    return true;
}

bool MigrationStream::appendPreferenceFiles(const std::string &home, const std::string &bundleId,
                                            ErrorRef *error) {
    // The identifier goes into the match pattern: quotes, wildcards and slashes stay out.
    if (!ORLBundleIdPassesSanityCheck(bundleId, error)) return false;
    const PreferenceFilePattern pattern(bundleId);
    HostFileManager fileManager;
    // A ByHost folder that cannot be listed would leave its files behind while the rest is
    // reported migrated: that is an error too (a missing folder is none).
    return appendMatchingNames(home, "Library/Preferences", pattern, fileManager, error) &&
           appendMatchingNames(home, "Library/Preferences/ByHost", pattern, fileManager, error);
}

ORLContainerActionRef MigrationStream::actionAt(size_t index) const {
    for (const Part &part : _parts) {
        // Makes the index relative to each next part: with parts of 3 and 2 actions, index 4 skips
        // the first and becomes index 1 of the second.
        if (index >= part.size()) {
            index -= part.size();
            continue;
        }
        if (part.script) return part.script->actions()[index];
        // The name is the file's, not a specification: "${...}" in it stays text.
        return ORLContainerAction::actionMoveLiteralPath(
            path::appendingComponent(part.relativeDirectory, part.names.data() + part.offsets[index]));
    }
    return nullptr;
}

ORLContainerUpgradeScriptRef MigrationStream::script() const {
    std::vector<ORLContainerActionRef> actions;
    actions.reserve(_count);
    // Indices below the count always find a part, so no null reaches scriptWithActions, which
    // would throw on it.
    for (size_t i = 0; i < _count; ++i)
        actions.push_back(actionAt(i));
    return ORLContainerUpgradeScript::scriptWithActions(actions);
}

bool runActions(ORLMutableContainer &container, bool ignoringActionFailures, HostFileManager &fileManager,
                ScriptProgressObserver &progress, ErrorRef *error, const MigrationStream &stream) {
    return runActions(container, ignoringActionFailures, fileManager, progress, error, stream.count(),
                      [&stream](size_t index) { return stream.actionAt(index); });
}

} // namespace orl
