/*
 * Splits a path into component positions, marks the components to hide by two independent rules,
 * then rebuilds the text around them. Working with positions lets the separators be copied exactly
 * as they were. The two-argument form only supplies the process's home directory.
 */
#include "hostfs/PathSanitizer.h"

#include <orl/HomeDirectory.h>

#include <vector>

namespace orl {

namespace {

constexpr std::string_view kUserPlaceholder = "USER";

struct Segment {
    size_t begin;
    size_t length;
};

// The non-empty slash-separated segments of `path`, as positions into it.
std::vector<Segment> segments(std::string_view path) {
    std::vector<Segment> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        // "/a//b" gives {1, 1} and {4, 1}; the empty piece between the slashes is skipped.
        if (j > i) out.push_back({i, j - i});
        i = j + 1;
    }
    return out;
}

} // namespace

std::optional<std::string> sanitizePath(std::string_view path, unsigned options) {
    return sanitizePath(path, options, processHomeDirectory());
}

std::optional<std::string> sanitizePath(std::string_view path, unsigned options,
                                        std::string_view homeDirectory) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    // An unknown bit is refused even beside the known one: 513 gives no result.
    if (options & ~kSanitizePathHideUserName) return std::nullopt;
    if (!(options & kSanitizePathHideUserName)) return std::string(path);

    const bool absolute = path.front() == '/';
    auto parts = segments(path);
    std::vector<bool> hide(parts.size(), false);
    auto part = [&](size_t i) { return path.substr(parts[i].begin, parts[i].length); };

    if (absolute && parts.size() >= 2 && part(0) == "home") hide[1] = true;

    if (absolute && !homeDirectory.empty() && homeDirectory.front() == '/') {
        auto home = segments(homeDirectory);
        if (!home.empty() && home.size() <= parts.size()) {
            bool under = true;
            for (size_t i = 0; i < home.size() && under; ++i)
                under = part(i) == homeDirectory.substr(home[i].begin, home[i].length);
            // Both rules may mark the same component: with home /home/ann, index 1 is marked twice
            // but replaced once.
            if (under) hide[home.size() - 1] = true;
        }
    }

    std::string out;
    out.reserve(path.size());
    size_t pos = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        out.append(path.substr(pos, parts[i].begin - pos));
        out.append(hide[i] ? kUserPlaceholder : part(i));
        pos = parts[i].begin + parts[i].length;
    }
    // Keeps trailing slashes, and the whole text of a path without components, such as "/".
    out.append(path.substr(pos));
    return out;
}

} // namespace orl
