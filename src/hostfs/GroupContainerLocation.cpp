/*
 * Turns an application group's identifier into a path below the process's home directory by string
 * work alone, appending its components one at a time.
 */
#include "hostfs/GroupContainerLocation.h"

#include <orl/HomeDirectory.h>
#include <orl/Path.h>

namespace orl {

std::optional<std::string> groupContainerPath(const std::string &groupIdentifier) {
    if (groupIdentifier.find('\0') != std::string::npos) return std::nullopt;
    const std::string home = processHomeDirectory();
    if (home.empty()) return std::nullopt;
    std::string result = path::appendingComponent(home, "Library/Group Containers");
    bool any = false;
    for (const auto &component : path::components(groupIdentifier)) {
        if (component == "/") continue; // a leading slash does not lead out of "Group Containers"
        // Refused rather than resolved: "a/../../x" would otherwise lead out of the folder.
        if (component == "." || component == "..") return std::nullopt;
        result = path::appendingComponent(result, component);
        any = true;
    }
    if (!any) return std::nullopt;
    return result;
}

} // namespace orl
