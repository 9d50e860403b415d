// The displayed form of a path in log lines and diagnostic reports, for a given home directory:
// the home directory followed by "/Library" (a plain string prefix test) becomes "~/Library";
// every other path goes through the host path sanitizer (option 512, user names hidden), and a
// path that the sanitizer cannot render becomes "<Failure of TzCopySanitizedPath()>". An absent
// or empty home directory always takes the sanitizer.
//
// Library-internal: ORLContainer::sanitizedPath and the permission diagnostics call it.
// Thread-safety: pure; callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace orl {

std::string sanitizedPath(const std::string &path, const std::optional<std::string> &homeDirectory);

} // namespace orl
