// The process's home directory override: an in-process replacement for $HOME and the account
// database, installed by embedders and by `orlctl --home`. While one is installed,
// processHomeDirectory() returns it, and with it every lookup that asks for the process's home (the
// standard directories of the default file manager, the group-container location, the path
// sanitizer). Nothing else (no environment variable, no file) installs one.
//
// Thread-safety: every function may be called from any thread; an override installed while
// another thread asks is seen whole or not at all.
#pragma once

#include <orl/Export.h>

#include <optional>
#include <string>

namespace orl {

// Installs `home` as the process's home directory (normalized: doubled and trailing slashes
// removed), or removes the override when `home` is absent. Returns false, changing nothing, for a
// home that is not an absolute path.
ORL_EXPORT bool setHomeDirectoryOverride(const std::optional<std::string> &home);

// The installed override, or absent.
ORL_EXPORT std::optional<std::string> homeDirectoryOverride();

} // namespace orl
