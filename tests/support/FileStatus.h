// What a test asks of an item on disk, without following a final symbolic link.
#pragma once

#include <string>
#include <sys/types.h>

namespace orl::test {

// Whether an item (a dangling link included) is at `path`.
bool exists(const std::string &path);
// Whether a directory (not a link to one) is at `path`.
bool isFolder(const std::string &path);
// The item's st_mode (type and permission bits); a failed lstat is a test failure and gives 0.
mode_t modeOf(const std::string &path);
// The permission bits (07777) of modeOf.
mode_t permissionsOf(const std::string &path);

} // namespace orl::test
