// The library's version and the name the dynamic linker knows it by, as built into the library
// that is loaded (not the headers a caller was compiled with).
//
// Thread-safety: both may be called from any thread.
#pragma once

#include <orl/Export.h>

namespace orl {

// The release, "MAJOR.MINOR.PATCH" ("0.1.0").
ORL_EXPORT const char *libraryVersion();
// The shared object name, "liborlcontainers.so.<MAJOR>".
ORL_EXPORT const char *librarySoname();

} // namespace orl
