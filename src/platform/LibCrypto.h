// The libcrypto functions of the SHA-256 hash, loaded on first use (dlopen), so that a process
// that never hashes does not load libcrypto, the largest library the library uses, at start-up.
//
// Callers: the code-signing service's Sha256. Thread-safety: callable from any thread; the library
// is loaded once.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace orl::libcrypto {

struct Functions {
    decltype(&EVP_MD_fetch) mdFetch = nullptr;
    decltype(&EVP_MD_CTX_new) contextNew = nullptr;
    decltype(&EVP_MD_CTX_free) contextFree = nullptr;
    decltype(&EVP_DigestInit_ex2) digestInit = nullptr;
    decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
    decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;
};

// The functions; null when libcrypto cannot be loaded (loadError() says why).
const Functions *functions();
// Why libcrypto could not be loaded; empty when it was (or has not been tried).
const std::string &loadError();

} // namespace orl::libcrypto
