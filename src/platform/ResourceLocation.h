// The pieces of the resource-folder lookup that depend on where the library lies, separated from
// Resources.cpp so that they can be tested with made-up installations.
//
// Thread-safety: reentrant.
#pragma once

#include <optional>
#include <string>

namespace orl {

// The path of the file that holds the library's code: the shared library, or the program that
// links the static archive. Absent when dladdr cannot tell.
std::optional<std::string> libraryImagePath();

// For a library file at `imagePath`: the real path of `relativeDirectory` taken from the directory
// of the file's real path, when that is an existing directory; absent otherwise.
std::optional<std::string> installedResourceDirectory(const std::string &imagePath,
                                                      const std::string &relativeDirectory);

} // namespace orl
