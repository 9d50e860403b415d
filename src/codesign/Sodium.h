// One-time initialization of libsodium for the code-signing service.
//
// Thread-safety: sodiumReady may be called from any thread; sodium_init itself is thread-safe and
// runs its work once.
#pragma once

#include <sodium.h>

namespace orl {

// Whether libsodium is initialized and usable. False only when sodium_init failed (no usable
// random source); callers then fail with an error of their own.
inline bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace orl
