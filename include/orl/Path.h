// Path helpers: string operations on slash-separated file-system paths. They never touch the
// file system.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <orl/Export.h>

#include <string>
#include <string_view>
#include <vector>

namespace orl::path {

// `path` without its trailing slashes; "/" (and "//") stay "/". A view into `path`. The file
// services act on a path without them, so that "link/" names the link, not what it points to.
ORL_EXPORT std::string_view withoutTrailingSlashes(std::string_view path);
// Whether `name` names one item in a folder: not empty, not "." or "..", no "/" and no NUL byte.
ORL_EXPORT bool isSingleName(std::string_view name);

// `base` + "/" + `component`, with no doubled slash at the joint. An empty base gives the
// component; an empty component gives the base.
ORL_EXPORT std::string appendingComponent(std::string_view base, std::string_view component);
// The path without its last component: "/a/b" -> "/a", "/a" -> "/", "a" -> "", "/" -> "/".
// Trailing slashes are ignored.
ORL_EXPORT std::string deletingLastComponent(std::string_view path);
// The last component: "/a/b/" -> "b", "/" -> "/", "" -> "".
ORL_EXPORT std::string lastComponent(std::string_view path);
// The same two as views into `path` (or of a constant "/"), for callers that only look.
ORL_EXPORT std::string_view deletingLastComponentView(std::string_view path);
ORL_EXPORT std::string_view lastComponentView(std::string_view path);
// The components, with "/" first for an absolute path: "/a/b" -> {"/", "a", "b"}.
ORL_EXPORT std::vector<std::string> components(std::string_view path);
// Whether `path` is `prefix` or lies under it, by whole components.
ORL_EXPORT bool isAtOrUnder(std::string_view path, std::string_view prefix);
// Removes doubled slashes, "." components and a trailing slash (but "/" stays "/").
ORL_EXPORT std::string normalized(std::string_view path);
// The same in place, in one pass.
ORL_EXPORT void normalize(std::string &path);
// Whether `path` is already as normalized() gives it (so that a caller may skip the copy).
ORL_EXPORT bool isNormalized(std::string_view path);
// appendingComponent(base, component), appended to `out` (for callers that reuse one string).
ORL_EXPORT void appendJoined(std::string &out, std::string_view base, std::string_view component);

} // namespace orl::path
