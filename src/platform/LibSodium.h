// The libsodium functions of Ed25519 signing, SHA-256 and random bytes, loaded on first use (dlopen), so
// that a process that never signs, verifies or names a temporary file with them does not load
// libsodium at start-up.
//
// Callers: the code-signing service (through codesign/Sodium.h). Thread-safety: callable from any
// thread; the library is loaded once.
#pragma once

#include <sodium.h>

#include <string>

namespace orl::libsodium {

struct Functions {
    decltype(&sodium_init) init = nullptr;
    decltype(&randombytes_buf) randomBytes = nullptr;
    decltype(&crypto_hash_sha256) hashSha256 = nullptr;
    decltype(&crypto_hash_sha256_init) hashSha256Init = nullptr;
    decltype(&crypto_hash_sha256_update) hashSha256Update = nullptr;
    decltype(&crypto_hash_sha256_final) hashSha256Final = nullptr;
    decltype(&crypto_sign_keypair) signKeypair = nullptr;
    decltype(&crypto_sign_seed_keypair) signSeedKeypair = nullptr;
    decltype(&crypto_sign_detached) signDetached = nullptr;
    decltype(&crypto_sign_verify_detached) signVerifyDetached = nullptr;
};

// The functions; null when libsodium cannot be loaded (loadError() says why).
const Functions *functions();
// Why libsodium could not be loaded; empty when it was (or has not been tried).
const std::string &loadError();

} // namespace orl::libsodium
