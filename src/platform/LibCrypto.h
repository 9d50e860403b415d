// The libcrypto functions of the SHA-256 hash, loaded on first use (dlopen), so that a process
// that never hashes does not load libcrypto, the largest library the library uses, at start-up.
//
// The hash's own functions (SHA256_Init, _Update, _Final) are used, not the EVP interface: they
// run the same code, with the CPU's SHA instructions, but need none of the provider machinery
// that the first EVP fetch sets up (about 0.9 ms of every process that hashes anything).
//
// Callers: the code-signing service's Sha256. Thread-safety: callable from any thread; the library
// is loaded once.
#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <string>

namespace orl::libcrypto {

struct Functions {
    int (*init)(SHA256_CTX *context) = nullptr;
    int (*update)(SHA256_CTX *context, const void *bytes, size_t length) = nullptr;
    int (*final)(unsigned char *digest, SHA256_CTX *context) = nullptr;
};

// The functions; null when libcrypto cannot be loaded (loadError() says why).
const Functions *functions();
// Why libcrypto could not be loaded; empty when it was (or has not been tried).
const std::string &loadError();
// Whether using libcrypto costs no load: functions() has loaded it, or the program had it in the
// process already (linked, or opened by someone else) when this was first asked. Never loads it.
bool inProcess();

} // namespace orl::libcrypto
