/*
 * Turns a directory kind and a home directory into a path, without checking that the directory
 * exists. Fixed kinds come from a table; the others are looked up in the user's user-dirs.dirs
 * file and fall back to a default name under the home when it has no usable entry. The lookup
 * takes the file's entries through a callable, so the file is read only for kinds it can move, and
 * a caller may keep the parsed entries in a cache. A file that cannot be used counts as one
 * without entries, not as an error.
 */
#include "hostfs/StandardDirectories.h"

#include "hostfs/DescriptorIO.h"

#include <orl/HomeDirectory.h>
#include <orl/HomeDirectoryOverride.h>
#include <orl/HostFileManager.h>
#include <orl/Path.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orl {

namespace {

// 1,048,576 bytes. A larger file is ignored as a whole, and the same limit bounds the read in case
// the file grows after its size was checked.
constexpr size_t kMaxUserDirsFileSize = 1 << 20;

// Takes null, which getenv returns for an unset variable; an empty value is not absolute either.
bool isAbsolute(const char *value) {
    return value && value[0] == '/';
}

// Dropping the carriage return lets files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The value of one line after "=", unquoted; absent when it does not parse.
std::optional<std::string> parseValue(std::string_view raw) {
    raw = trim(raw);
    std::string value;
    if (!raw.empty() && raw.front() == '"') {
        size_t i = 1;
        for (; i < raw.size() && raw[i] != '"'; ++i) {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value: "a\"b" gives a"b. A "#" inside the quotes is kept as well.
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            value += raw[i];
        }
        if (i >= raw.size()) return std::nullopt; // no closing quote
        std::string_view rest = trim(raw.substr(i + 1));
        // Only blanks or a comment may follow the closing quote; anything else rejects the line.
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return value;
    }
    // Bare value: up to a comment.
    size_t hash = raw.find('#');
    if (hash != std::string_view::npos) raw = trim(raw.substr(0, hash));
    // A blank inside a bare value rejects it instead of cutting it short: Music # mine gives
    // Music, but My Music gives nothing.
    if (raw.find_first_of(" \t\"") != std::string_view::npos) return std::nullopt;
    return std::string(raw);
}

// The path a value stands for, relative to `home`; absent for an empty value or one with a NUL.
std::optional<std::string> resolveValue(const std::string &value, const std::string &home) {
    if (value.empty() || value.find('\0') != std::string::npos) return std::nullopt;
    std::string result;
    // "$HOME" is five characters, so substr(5) leaves "" or "/Music". No other variable form is
    // expanded: "$HOMEX/a" fails this test and is taken as a name relative to the home.
    if (value == "$HOME" || value.rfind("$HOME/", 0) == 0)
        result = path::appendingComponent(home, value.substr(5));
    else if (value.front() == '/')
        result = value;
    else
        result = path::appendingComponent(home, value);
    return path::normalized(result);
}

// Null means that the file cannot move this kind. The kinds here must match those in
// xdgDefaultForKind, because standardUserDirectoryWith checks only the key for null and uses the
// default unchecked.
const char *xdgKeyForKind(unsigned kind) {
    switch (kind) {
    case kDocumentDirectory:
        return "XDG_DOCUMENTS_DIR";
    case kDesktopDirectory:
        return "XDG_DESKTOP_DIR";
    case kDownloadsDirectory:
        return "XDG_DOWNLOAD_DIR";
    case kMoviesDirectory:
        return "XDG_VIDEOS_DIR";
    case kMusicDirectory:
        return "XDG_MUSIC_DIR";
    case kPicturesDirectory:
        return "XDG_PICTURES_DIR";
    case kSharedPublicDirectory:
        return "XDG_PUBLICSHARE_DIR";
    default:
        return nullptr;
    }
}

const char *xdgDefaultForKind(unsigned kind) {
    switch (kind) {
    case kDocumentDirectory:
        return "Documents";
    case kDesktopDirectory:
        return "Desktop";
    case kDownloadsDirectory:
        return "Downloads";
    case kMoviesDirectory:
        return "Videos";
    case kMusicDirectory:
        return "Music";
    case kPicturesDirectory:
        return "Pictures";
    case kSharedPublicDirectory:
        return "Public";
    default:
        return nullptr;
    }
}

} // namespace

// The fixed directories: path relative to the home directory ("" for the home itself).
const char *fixedUserDirectory(unsigned kind) {
    // The empty string and null differ: "" is the home itself, while null sends the lookup on to
    // the XDG keys.
    switch (kind) {
    case kLibraryDirectory:
    case kAllLibrariesDirectory:
        return "Library";
    case kCachesDirectory:
        return "Library/Caches";
    case kApplicationSupportDirectory:
        return "Library/Application Support";
    case kAutosavedInformationDirectory:
        return "Library/Autosave Information";
    case kInputMethodsDirectory:
        return "Library/Input Methods";
    case kPreferencePanesDirectory:
        return "Library/PreferencePanes";
    case kDocumentationDirectory:
        return "Library/Documentation";
    case kApplicationDirectory:
    case kAllApplicationsDirectory:
        return "Applications";
    case kDemoApplicationDirectory:
        return "Applications/Demos";
    case kAdminApplicationDirectory:
        return "Applications/Utilities";
    case kDeveloperDirectory:
        return "Developer";
    case kDeveloperApplicationDirectory:
        return "Developer/Applications";
    case kUserHomeDirectory:
        return "";
    default:
        return nullptr;
    }
}

// A relative or empty XDG_CONFIG_HOME is ignored like an unset one. The environment is read on
// each call, so the result can change while the process runs.
std::string userDirsFilePath(const std::string &home) {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    std::string base = isAbsolute(config) ? std::string(config) : path::appendingComponent(home, ".config");
    return path::appendingComponent(base, "user-dirs.dirs");
}

// A line that does not parse is skipped and the rest still count. When a key repeats, the last
// usable line wins; a later broken one leaves the earlier value in place. Keys are stored without
// checking that they are known.
std::map<std::string, std::string> parseUserDirs(std::string_view text, const std::string &home) {
    std::map<std::string, std::string> dirs;
    while (!text.empty()) {
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        // Blanks around the "=" are not alike: one before it becomes part of the key and rejects
        // the line, one after it is trimmed from the value.
        if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) continue;
        auto value = parseValue(line.substr(eq + 1));
        if (!value) continue;
        if (auto resolved = resolveValue(*value, home)) dirs[std::string(key)] = *resolved;
    }
    return dirs;
}

std::map<std::string, std::string> userDirectories(const std::string &home) {
    const std::string file = userDirsFilePath(home);
    // O_NONBLOCK keeps a FIFO at this path from blocking the open; the S_ISREG test below then
    // turns it away.
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxUserDirsFileSize) {
        close(fd);
        return {};
    }
    // The text read before a failed read (or up to the limit) is parsed.
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size) + 1);
    readBounded(fd, kMaxUserDirsFileSize, &text);
    close(fd);
    return parseUserDirs(text, home);
}

namespace {

// standardUserDirectory with the user-dirs.dirs entries from `dirsFor()`, called only for a kind
// that the file may move.
template <class DirsFor>
std::optional<std::string> standardUserDirectoryWith(unsigned kind, const std::string &home,
                                                     const DirsFor &dirsFor) {
    if (home.empty()) return std::nullopt;
    // The fixed table comes first, so these kinds never call `dirsFor` and cost no file access.
    if (const char *relative = fixedUserDirectory(kind)) return path::appendingComponent(home, relative);
    const char *key = xdgKeyForKind(kind);
    if (!key) return std::nullopt;
    // The callables return a reference to a map their caller holds, so nothing is copied and `it`
    // stays valid until the return.
    const std::map<std::string, std::string> &dirs = dirsFor();
    auto it = dirs.find(key);
    if (it != dirs.end()) return it->second;
    return path::appendingComponent(home, xdgDefaultForKind(kind));
}

// Adds an error to the plain lookup. An empty home is tested here first, so that its description
// differs from that of an unknown kind; the error code is the same.
template <class DirsFor>
std::optional<std::string> lookUpUserDirectoryWith(unsigned kind, const std::string &home,
                                                   const DirsFor &dirsFor, ErrorRef *error) {
    auto notFound = [&](std::string description) {
        storeError(error, HostError::withDescription(kHostErrorDomain, kHostErrorFileNoSuchFile,
                                                     std::move(description)));
        return std::nullopt;
    };
    if (home.empty()) return notFound("no home directory for the standard-directory lookup");
    auto found = standardUserDirectoryWith(kind, home, dirsFor);
    if (!found) return notFound(fmt::format("no standard directory of kind {}", kind));
    return found;
}

} // namespace

// Keeps nothing between calls: each lookup of a movable kind reads the file again.
std::optional<std::string> standardUserDirectory(unsigned kind, const std::string &home) {
    std::map<std::string, std::string> dirs;
    return standardUserDirectoryWith(kind, home, [&]() -> const std::map<std::string, std::string> & {
        dirs = userDirectories(home);
        return dirs;
    });
}

std::optional<std::string> lookUpUserDirectory(unsigned kind, const std::string &home, ErrorRef *error) {
    std::map<std::string, std::string> dirs;
    return lookUpUserDirectoryWith(
        kind, home,
        [&]() -> const std::map<std::string, std::string> & {
            dirs = userDirectories(home);
            return dirs;
        },
        error);
}

// Reads the file only when the cache is unfilled or belongs to another home or file path. Later
// edits to the same file are not noticed while `cache.loaded` stays true. The cache is changed
// without a lock, so callers that share one must take turns.
std::optional<std::string> lookUpUserDirectory(unsigned kind, const std::string &home, UserDirsCache &cache,
                                               ErrorRef *error) {
    return lookUpUserDirectoryWith(
        kind, home,
        [&]() -> const std::map<std::string, std::string> & {
            std::string file = userDirsFilePath(home);
            // The file path is compared as well as the home, because a change of XDG_CONFIG_HOME
            // moves the file while the home stays the same. An empty result is cached too, so a
            // missing file is not tried again.
            if (!cache.loaded || cache.home != home || cache.file != file) {
                cache.dirs = userDirectories(home);
                cache.home = home;
                cache.file = std::move(file);
                cache.loaded = true;
            }
            return cache.dirs;
        },
        error);
}

// Returns at most one path, for the current process's home. It is empty when the mask has neither
// user bit or the kind is unknown.
std::vector<std::string> searchPathForDirectories(unsigned kind, unsigned mask, bool expandTilde) {
    if (!(mask & (kUserDomainMask | kUserHomeSearchMask))) return {};
    const std::string home = processHomeDirectory();
    auto found = standardUserDirectory(kind, home);
    if (!found) return {};
    if (!expandTilde) {
        // Has to come before the test below: for a path equal to the home, substr would start
        // beyond the end and throw.
        if (*found == home) return {"~"};
        if (path::isAtOrUnder(*found, home)) {
            // Skips the home and its separator: for /home/ann, 9 characters, /home/ann/Music is
            // cut at 10 and gives ~/Music. The home "/" is its own separator, so only 1 is
            // skipped.
            std::string rest = found->substr(home == "/" ? 1 : home.size() + 1);
            return {"~/" + rest};
        }
    }
    // Also reached without tilde expansion when the directory lies outside the home, as a
    // user-dirs.dirs entry may; the full path is then the answer.
    return {*found};
}

} // namespace orl
