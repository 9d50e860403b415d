/*
 * Shortens a path for display, trying the "~/Library" form first and the sanitizer second.
 */
#include "hostfs/SanitizedPath.h"

#include "hostfs/PathSanitizer.h"

namespace orl {

std::string sanitizedPath(const std::string &path, const std::optional<std::string> &homeDirectory) {
    if (homeDirectory && !homeDirectory->empty()) {
        std::string library = *homeDirectory + "/Library";
        if (path.compare(0, library.size(), library) == 0) return "~/Library" + path.substr(library.size());
    }
    // This overload hides names by the process's own home directory, not by the homeDirectory
    // argument.
    if (auto sanitized = sanitizePath(path, kSanitizePathHideUserName)) return *sanitized;
    return "<Failure of TzCopySanitizedPath()>";
}

} // namespace orl
