// libsodium for the code-signing service: loaded on first use, then initialized once.
//
// Thread-safety: sodium() may be called from any thread; sodium_init itself is thread-safe and
// runs its work once.
#pragma once

#include "platform/LibSodium.h"

namespace orl {

// libsodium's functions once the library is loaded and initialized; null when it cannot be loaded
// or sodium_init failed (no usable random source): callers then fail with an error of their own,
// whose text sodiumUnavailableReason() gives.
inline const libsodium::Functions *sodium() {
    static const libsodium::Functions *ready = [] {
        const auto *functions = libsodium::functions();
        return functions && functions->init() >= 0 ? functions : nullptr;
    }();
    return ready;
}

// Whether libsodium is loaded and usable.
inline bool sodiumReady() {
    return sodium() != nullptr;
}

// The text of the error when sodium() is null: "libsodium cannot be initialized", with the
// loader's reason when the library could not be loaded at all.
inline std::string sodiumUnavailableReason() {
    const std::string &why = libsodium::loadError();
    return why.empty() ? "libsodium cannot be initialized" : "libsodium cannot be loaded: " + why;
}

} // namespace orl
