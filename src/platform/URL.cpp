/*
 * Builds URLs from file paths or text and turns them back into text. A file URL holds its path
 * decoded: fromString decodes the escapes and absoluteString adds them again, while other schemes
 * keep what follows the colon unchanged. Path edits are left to the orl::path functions and keep
 * the scheme.
 */
#include <orl/Path.h>
#include <orl/URL.h>

#include <cctype>
#include <climits>
#include <unistd.h>

namespace orl {

URL URL::fileURLWithPath(const std::string &path) {
    if (!path.empty() && path.front() == '/') return URL("file", path);
    char buf[PATH_MAX];
    // When the working directory cannot be read, a relative path is taken from the root. An empty
    // path gives the working directory itself.
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    return URL("file", path::appendingComponent(cwd, path));
}

URL URL::fileURLWithPath(std::string &&path) {
    if (!path.empty() && path.front() == '/') return URL("file", std::move(path));
    // The cast selects the copying overload, which handles relative paths; this one only saves the
    // copy of an absolute path.
    return fileURLWithPath(static_cast<const std::string &>(path));
}

// Returns nothing for a missing or empty scheme, a character not allowed in it, or a file URL with
// a remote host, a relative path or a bad escape.
std::optional<URL> URL::fromString(const std::string &text) {
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = text[i];
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    std::string scheme = text.substr(0, colon);
    for (auto &c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string rest = text.substr(colon + 1);
    if (scheme == "file") {
        // file:///path or file://localhost/path
        if (rest.rfind("//", 0) == 0) {
            auto slash = rest.find('/', 2);
            // For "//localhost/tmp" the slash is at 11, so the host is the 9 characters from 2 and
            // the path "/tmp". Without a slash, the path becomes "/".
            std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
            if (!host.empty() && host != "localhost") return std::nullopt;
            rest = slash == std::string::npos ? "/" : rest.substr(slash);
        }
        if (rest.empty() || rest.front() != '/') return std::nullopt;
        auto decoded = percentDecode(rest);
        if (!decoded) return std::nullopt;
        return URL("file", *decoded);
    }
    return URL(scheme, rest);
}

std::string URL::absoluteString() const {
    if (isFileURL()) return "file://" + percentEncodePath(_path);
    return _scheme + ":" + _path;
}

std::string URL::lastPathComponent() const {
    return path::lastComponent(_path);
}

URL URL::appendingPathComponent(const std::string &component) const {
    return URL(_scheme, path::appendingComponent(_path, component));
}

URL URL::deletingLastPathComponent() const {
    return URL(_scheme, path::deletingLastComponent(_path));
}

// Works byte by byte: a space (0x20) becomes "%20", and "%" itself becomes "%25", so that
// percentDecode restores the original text.
std::string URL::percentEncodePath(const std::string &path) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // The bytes must be unsigned: a negative value would break isalnum and the index into the hex
    // digits.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' ||
            c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
            c == ';' || c == '=' || c == ':' || c == '@') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> URL::percentDecode(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present: "%4" fails, as 0 + 2 reaches its size of 2.
        if (i + 2 >= text.size()) return std::nullopt;
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter "A".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace orl
