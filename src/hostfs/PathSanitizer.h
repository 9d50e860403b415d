// The path sanitizer: renders a path for crash reports and diagnostics with the user's name
// hidden. Library-internal; used by the containers' sanitizedPath and the permission reports.
//
// With kSanitizePathHideUserName (512) the path's components are examined, by whole components
// and ignoring empty ones (doubled slashes), and these are replaced by "USER":
//  - the component after a leading "home" of an absolute path (/home/NAME/...), for any NAME;
//  - when the path lies at or under the home directory (compared by components), the component
//    that is the home directory's last one (/var/lib/alice/x -> /var/lib/USER/x for home
//    /var/lib/alice). A home of "/" or a relative or empty home hides nothing.
// Everything else, separators included, is kept as it stands. Without the option the path comes
// back unchanged. The result is absent for an empty path, a path holding a NUL byte, or options
// holding bits other than 512.
//
// Thread-safety: pure functions; the one-argument form reads the process's home directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orl {

inline constexpr unsigned kSanitizePathHideUserName = 512;

// Sanitizes `path` for the process's home directory (processHomeDirectory).
std::optional<std::string> sanitizePath(std::string_view path, unsigned options);
// Sanitizes `path` for the given home directory.
std::optional<std::string> sanitizePath(std::string_view path, unsigned options,
                                        std::string_view homeDirectory);

} // namespace orl
