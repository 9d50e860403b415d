/*
 * Resolves the libcrypto digest functions by name into a single table held by library(), from
 * which functions() and loadError() both answer.
 */
#include "platform/LibCrypto.h"

#include "platform/LoadLibrary.h"

#include <openssl/opensslv.h>

#define ORL_LIBCRYPTO_STRING(x) #x
// The extra macro level lets the argument expand before it is made a string: with
// OPENSSL_VERSION_MAJOR 3 the result is "libcrypto.so.3", not the macro's name. The library opened
// thus matches the major version of the headers that typed the pointers.
#define ORL_LIBCRYPTO_SONAME(major) "libcrypto.so." ORL_LIBCRYPTO_STRING(major)

namespace orl::libcrypto {

namespace {

platform::LazyLibrary<Functions> &library() {
    static auto *library = new platform::LazyLibrary<Functions>([](Functions &f) {
        return platform::loadLibrary(ORL_LIBCRYPTO_SONAME(OPENSSL_VERSION_MAJOR),
                                     {{"EVP_MD_fetch", &f.mdFetch},
                                      {"EVP_MD_CTX_new", &f.contextNew},
                                      {"EVP_MD_CTX_free", &f.contextFree},
                                      {"EVP_DigestInit_ex2", &f.digestInit},
                                      {"EVP_DigestUpdate", &f.digestUpdate},
                                      {"EVP_DigestFinal_ex", &f.digestFinal}});
    });
    return *library;
}

} // namespace

const Functions *functions() {
    return library().functions();
}

const std::string &loadError() {
    return library().error();
}

} // namespace orl::libcrypto
