// GroupContainerLocation: the platform's group-container location service. The container of
// application group G lives at "<home>/Library/Group Containers/<G>" for the process's home
// directory (processHomeDirectory, which honours the in-process home override).
//
// Thread-safety: pure apart from reading the process's home; callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace orl {

// The group container's path for `groupIdentifier`, or absent when the process has no home
// directory or the identifier names no place below "Group Containers": no components other than
// a leading "/", or a "." or ".." component. Nothing is looked at on disk.
std::optional<std::string> groupContainerPath(const std::string &groupIdentifier);

} // namespace orl
