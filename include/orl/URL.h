// URL: a small value type for file URLs (and, unchanged, other URLs).
//
// A file URL holds an absolute path; its textual form is "file://" followed by the
// percent-encoded path ("file:///tmp/a%20b"). Other URLs keep their text as given. A URL is never
// made implicitly from a string: use fileURLWithPath or fromString.
//
// Thread-safety: an immutable value, callable from any thread.
#pragma once

#include <orl/Export.h>

#include <optional>
#include <string>

class ORLContainer;

namespace orl {

class ORL_EXPORT URL {
  public:
    // A file URL of `path`. A relative path is made absolute against the current directory.
    static URL fileURLWithPath(const std::string &path);
    static URL fileURLWithPath(std::string &&path);
    // Parses a URL's textual form; absent when it has no scheme. "file:" URLs are decoded.
    static std::optional<URL> fromString(const std::string &text);

    // Whether the scheme is "file".
    bool isFileURL() const { return _scheme == "file"; }
    // The scheme, "file" for file URLs.
    const std::string &scheme() const { return _scheme; }
    // The decoded path of a file URL; for other URLs the part after "scheme:".
    const std::string &path() const { return _path; }
    // The textual form.
    std::string absoluteString() const;

    // The path's last component ("b" of "/a/b"; "/" of "/").
    std::string lastPathComponent() const;
    // The URL with `component` appended to its path, with no doubled slash.
    URL appendingPathComponent(const std::string &component) const;
    // The URL without its path's last component ("/a/b" -> "/a", "/a" -> "/").
    URL deletingLastPathComponent() const;

    // A URL is in a container when the container's rebasing leaves it unchanged: under the data
    // directory, outside the home directory, or not a file URL.
    bool isInContainer(const ORLContainer &container) const;

    // Same scheme and same decoded path.
    bool operator==(const URL &other) const = default;

    // `path` with every byte other than letters, digits, "/" and the characters a path may carry
    // (- . _ ~ ! $ & ' ( ) * + , ; = : @) written as %XX.
    static std::string percentEncodePath(const std::string &path);
    // `text` with each %XX decoded; absent when a "%" is not followed by two hexadecimal digits.
    static std::optional<std::string> percentDecode(const std::string &text);

  private:
    URL(std::string scheme, std::string path) : _scheme(std::move(scheme)), _path(std::move(path)) {}
    std::string _scheme;
    std::string _path;
};

} // namespace orl
