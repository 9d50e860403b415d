// The home directory that a container factory works in: the one its caller gave, or for
// std::nullopt the process's home (processHomeDirectory(): the home override, else $HOME, else
// the account database); still absent when no home is known at all. The factories and
// initializers of ORLContainer, ORLMutableContainer and the registry apply it to their home
// argument first, so std::nullopt means the same in every form. The location functions
// (containerURLForCodeIdentity, currentPersonaOrHomeDirectoryOverride) take their argument as it
// is. homeArgumentInPlace is the same without copying a home that was given. Called by
// src/container and src/mutable.
//
// Thread-safety: reads the process's home, which may be read from any thread.
#pragma once

#include <orl/HomeDirectory.h>

#include <optional>
#include <string>

namespace orl {

inline std::optional<std::string> homeArgument(const std::optional<std::string> &homeDirectory) {
    if (homeDirectory) return homeDirectory;
    std::string home = processHomeDirectory();
    if (home.empty()) return std::nullopt;
    return home;
}

// homeArgument(`homeDirectory`) as a reference: `homeDirectory` itself when given, else the
// process's home, held in `fallback` (which must outlive the reference).
inline const std::optional<std::string> &homeArgumentInPlace(const std::optional<std::string> &homeDirectory,
                                                             std::optional<std::string> &fallback) {
    if (homeDirectory) return homeDirectory;
    fallback = homeArgument(std::nullopt);
    return fallback;
}

} // namespace orl
