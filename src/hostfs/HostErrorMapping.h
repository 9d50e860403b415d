// HostErrorMapping: the one table that turns the errno of a failed system call into a host
// file-services error. Every host file operation (and the test doubles that imitate them) builds
// its errors here, so that one errno always gives one code for one kind of access.
//
// Each operation says which kind of access its failing step was:
//   Read    reading contents: contentsOfFile, opening a file handle for reading,
//           destinationOfSymbolicLink, contentsOfDirectory, reading through a file handle
//   Inspect examining an item without reading its contents: attributesOfItem, and the source
//           side of copy (lstat, open, read of the source)
//   Write   changing the file system: move, link, remove, createDirectory, createSymbolicLink,
//           setAttributes, the destination side of copy, writing and synchronizing a file handle
//
// errno                    Read   Inspect  Write
// ENOENT                   260    4        4
// EACCES, EPERM            257    257      513
// EEXIST                   516    516      516
// ENAMETOOLONG, EILSEQ     256    256      514
// ENOSPC, EDQUOT           256    256      640
// EROFS                    256    256      642
// anything else            256    256      512
//
// So "no such file" is 260 only where contents are read, and 4 for every other operation.
// "Not a symbolic link" (EINVAL from readlink) is 256. ENOTDIR, EISDIR, ELOOP, EMLINK, EXDEV and
// the rest carry the generic code; the POSIX error of the failed call is always kept as the
// underlying error (kUnderlyingErrorKey), so a caller that needs the exact errno finds it there.
// Permission failures therefore classify by domain and code alone: host 257 and 513.
//
// Thread-safety: pure functions.
#pragma once

#include <orl/HostError.h>

#include <cstdint>
#include <string>

namespace orl {

enum class HostAccess { Read, Inspect, Write };

// The host code for `err` met during an access of kind `access` (the table above).
int64_t hostErrorCodeForErrno(int err, HostAccess access);

// A host-domain error for `err`: description "<what>: <strerror(err)>", the file path `path`
// (omitted when empty) and, as underlying error, the POSIX error with the same description and path.
ErrorRef hostErrorForErrno(int err, HostAccess access, const std::string &path, const std::string &what);

// Stores hostErrorForErrno(...) in `error` when one was given; returns false.
bool setHostError(ErrorRef *error, int err, HostAccess access, const std::string &path,
                  const std::string &what);

} // namespace orl
