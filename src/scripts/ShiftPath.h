// shiftPath: takes the next argument of an action entry. Library-internal, for the parser of
// action entries.
//
// Thread-safety: a pure function on the caller's list.
#pragma once

#include <deque>
#include <optional>
#include <string>

namespace orl {

// Removes the first element of `arguments` and returns it; when the list is empty, returns
// `fallback` and leaves the list unchanged.
std::optional<std::string> shiftPath(std::deque<std::string> &arguments,
                                     const std::optional<std::string> &fallback);

} // namespace orl
