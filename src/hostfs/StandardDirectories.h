// StandardDirectories: the parts of the standard-directory lookup that tests and other platform
// code reach directly: the XDG user-directory file and its parser. The public entry points
// (standardUserDirectory, processHomeDirectory, temporaryDirectory,
// searchPathForDirectories) are declared in HostFileManager.h.
//
// Thread-safety: pure functions (userDirectories reads one file).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orl {

// The user-dirs.dirs file that applies to home `home`: $XDG_CONFIG_HOME/user-dirs.dirs when that
// variable is set to an absolute path, else `home`/.config/user-dirs.dirs.
std::string userDirsFilePath(const std::string &home);

// Parses the text of a user-dirs.dirs file: lines KEY=VALUE (XDG_DOCUMENTS_DIR="$HOME/Documents"),
// blank lines and "#" comments. VALUE may be double-quoted (with backslash escapes) or bare. A
// value "$HOME" or starting with "$HOME/" is taken relative to `home`, an absolute value as it
// stands, any other value relative to `home`. Empty values and lines that do not parse are
// ignored; a later line for a key wins. Returns key (for example "XDG_DOCUMENTS_DIR") -> path.
std::map<std::string, std::string> parseUserDirs(std::string_view text, const std::string &home);

// The parsed user-dirs.dirs for `home`; empty when the file is missing, unreadable, not a regular
// file or larger than 1 MiB.
std::map<std::string, std::string> userDirectories(const std::string &home);

} // namespace orl
