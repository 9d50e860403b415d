// Real-path resolution of the sibling sandbox library.
//
// Thread-safety: reentrant.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>

#include <optional>
#include <string>

// The absolute path of `path` with every symbolic link, "." and ".." resolved (realpath(3)).
// Absent on failure, with a POSIX-domain error whose code is the errno of realpath and whose
// file path entry is `path`.
ORL_EXPORT std::optional<std::string> VelmUtilRealPathForPath(const std::string &path,
                                                              ErrorRef *error = nullptr);
