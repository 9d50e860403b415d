// isFileNotFoundError: whether an error means that an item does not exist. Library-internal; the
// actions use it to tolerate missing items.
//
// Thread-safety: a pure function.
#pragma once

#include <orl/HostError.h>

namespace orl {

// True for the host domain's codes 4 and 260 (no such file; no such file to read) and for POSIX
// ENOENT (2). An absent error gives false.
bool isFileNotFoundError(const ErrorRef &error);

} // namespace orl
