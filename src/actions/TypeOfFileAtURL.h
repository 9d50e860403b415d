// typeOfFileAtURL: the file type of an item, for the unshare-preference action. Library-internal.
//
// Thread-safety: a pure function over one lstat.
#pragma once

#include <orl/URL.h>

namespace orl {

// The type bits of the item at `url` (lstat, a final link not followed: mode & 0xF000; a regular
// file gives 0x8000), or -1 when lstat fails, also when nothing is there.
int typeOfFileAtURL(const URL &url);

} // namespace orl
