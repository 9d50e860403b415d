// Reading the small files of a container (the metadata file, a legacy "Identity" file) with a
// bound, so that a hostile or misplaced entry cannot make opening hang or read without end.
//
// Thread-safety: reentrant.
#pragma once

#include <orl/HostError.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orl {

// The whole contents of the regular file at `path` (a final symbolic link is followed), when it
// holds at most `limit` bytes. Opens without blocking, so that a FIFO cannot hang the caller. A
// file is read as long as its status reported it when it was opened (the library's writers replace
// files whole, by rename, so one read normally does); one that reports no size is read to its
// end. On failure: absent, and a host-domain read error (HostErrorMapping.h: 260 missing, 257
// denied, 256 otherwise) with the file path and the POSIX error underneath: EISDIR or EINVAL for
// an entry that is not a regular file, EFBIG for one larger than `limit`, the failed call's errno
// else. `status`, when given, receives what statx reported of the opened file (type, mode, link
// count, size and attributes) whenever the file could be opened, even when it is then refused;
// its stx_mask stays 0 when it could not be opened.
std::optional<std::vector<uint8_t>> readContainerFile(const std::string &path, size_t limit,
                                                      ErrorRef *error = nullptr,
                                                      struct statx *status = nullptr);

} // namespace orl
