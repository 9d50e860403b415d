// StandardDirectories: the parts of the standard-directory lookup that tests and other platform
// code reach directly: the XDG user-directory file and its parser, the fixed directories, and the
// user-domain lookup of HostFileManager::urlForDirectory with its errors. The public entry points
// (standardUserDirectory and
// searchPathForDirectories) are declared in HostFileManager.h, the home and temporary
// directories in HomeDirectory.h.
//
// Thread-safety: pure functions (userDirectories reads one file); a UserDirsCache is used by one
// caller at a time.
#pragma once

#include <orl/HostError.h>

#include <map>
#include <optional>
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

// The path of fixed directory `kind` relative to a home ("" for the home itself, "Library/Caches"
// for the caches); null for the kinds that user-dirs.dirs may move and for unknown kinds.
const char *fixedUserDirectory(unsigned kind);

// The user-domain standard directory `kind` for the lookup home `home`, as
// HostFileManager::urlForDirectory answers it without creating it: its path, or absent with that
// lookup's error (code 4: no home directory, unknown kind).
std::optional<std::string> lookUpUserDirectory(unsigned kind, const std::string &home, ErrorRef *error);

// The parsed user-dirs.dirs of one run (one file manager's upgrade, migration or save), so that
// the lookups of that run read the file once. It is dropped with its holder, so the next run reads
// the file again and sees a changed file; a lookup for another home or another file path reads
// anew.
struct UserDirsCache {
    std::string home;
    std::string file;
    std::map<std::string, std::string> dirs;
    bool loaded = false;
};

// lookUpUserDirectory answering from `cache`: the file is read on the first lookup that needs it
// and again only when the home or the file's path has changed. The same answers and errors.
std::optional<std::string> lookUpUserDirectory(unsigned kind, const std::string &home, UserDirsCache &cache,
                                               ErrorRef *error);

} // namespace orl
