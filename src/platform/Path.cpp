/*
 * Splits, joins, compares and normalizes slash-separated paths purely as text: the file system is
 * not consulted, and ".." and symbolic links are not resolved. Most functions first strip trailing
 * slashes, keeping a lone "/" as the root. The string-returning variants copy the result of the
 * view-returning ones, whose views point into the argument and last only as long as its
 * characters.
 */
#include <orl/Path.h>

#include <algorithm>

namespace orl::path {

std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// A NUL is refused because C file functions would end the name there.
bool isSingleName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A component's leading slashes are dropped, so it never replaces the base: "/usr/" and "/lib"
// give "/usr/lib". An empty side yields the other unchanged.
std::string appendingComponent(std::string_view base, std::string_view component) {
    if (component.empty()) return std::string(base);
    if (base.empty()) return std::string(component);
    base = withoutTrailingSlashes(base);
    while (!component.empty() && component.front() == '/')
        component.remove_prefix(1);
    // One allocation: the result's size is known.
    std::string out;
    out.reserve(base.size() + 1 + component.size());
    out.append(base);
    // The root already ends in a slash: "/" and "lib" give "/lib".
    if (base != "/") out += '/';
    out.append(component);
    return out;
}

std::string_view deletingLastComponentView(std::string_view path) {
    path = withoutTrailingSlashes(path);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    // Strips again for doubled slashes: "a//b" is cut to "a/", then to "a".
    return withoutTrailingSlashes(path.substr(0, slash));
}

std::string deletingLastComponent(std::string_view path) {
    return std::string(deletingLastComponentView(path));
}

std::string_view lastComponentView(std::string_view path) {
    path = withoutTrailingSlashes(path);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string lastComponent(std::string_view path) {
    return std::string(lastComponentView(path));
}

// The root counts as a component and empty pieces are skipped: "/a//b/" gives "/", "a", "b".
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool isAtOrUnder(std::string_view path, std::string_view prefix) {
    if (prefix.empty()) return false;
    if (path == prefix) return true;
    if (prefix == "/") return !path.empty() && path.front() == '/';
    // The slash check keeps "/ab" from counting as under "/a". A prefix other than "/" must come
    // without a trailing slash, or paths below it do not match.
    return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
           path[prefix.size()] == '/';
}

std::string normalized(std::string_view path) {
    std::string out(path);
    normalize(out);
    return out;
}

// Drops empty and "." components in place, keeping "..": "/a/./b//" becomes "/a/b", while "."
// becomes empty.
void normalize(std::string &path) {
    if (isNormalized(path)) return;
    // Components are copied towards the front; the write position never passes the read position.
    const size_t n = path.size();
    size_t write = !path.empty() && path.front() == '/' ? 1 : 0;
    size_t read = 0;
    while (read < n) {
        while (read < n && path[read] == '/')
            ++read;
        size_t end = path.find('/', read);
        if (end == std::string::npos) end = n;
        const size_t length = end - read;
        if (length == 0) break;
        if (!(length == 1 && path[read] == '.')) {
            // The separator is written before a component, not after it, so no trailing slash
            // remains.
            if (write > 0 && path[write - 1] != '/') path[write++] = '/';
            if (write != read) std::copy(path.begin() + read, path.begin() + end, path.begin() + write);
            write += length;
        }
        read = end;
    }
    path.resize(write);
}

bool isNormalized(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return true;
    // What follows a leading slash: components that are neither empty nor ".", one slash apart.
    for (size_t start = 0;;) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const size_t length = end - start;
        if (length == 0 || (length == 1 && path[start] == '.')) return false;
        // A trailing slash does not end here: it leads to one more, empty component, which is
        // rejected above.
        if (end == path.size()) return true;
        start = end + 1;
    }
}

// Joins by the same rules as appendingComponent, without a temporary string. Neither view may
// point into `out`, since growing it can move its characters.
void appendJoined(std::string &out, std::string_view base, std::string_view component) {
    if (component.empty()) {
        out += base;
        return;
    }
    if (base.empty()) {
        out += component;
        return;
    }
    base = withoutTrailingSlashes(base);
    while (!component.empty() && component.front() == '/')
        component.remove_prefix(1);
    out += base;
    if (base != "/") out += '/';
    out += component;
}

} // namespace orl::path
