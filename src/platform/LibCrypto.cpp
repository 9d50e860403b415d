#include "platform/LibCrypto.h"

#include "platform/LoadLibrary.h"

#include <openssl/opensslv.h>

#define ORL_LIBCRYPTO_STRING(x) #x
#define ORL_LIBCRYPTO_SONAME(major) "libcrypto.so." ORL_LIBCRYPTO_STRING(major)

namespace orl::libcrypto {

namespace {

platform::LazyLibrary<Functions> &library() {
    static auto *library = new platform::LazyLibrary<Functions>([](Functions &f) {
        return platform::loadLibrary(
            ORL_LIBCRYPTO_SONAME(OPENSSL_VERSION_MAJOR),
            {{"SHA256_Init", &f.init}, {"SHA256_Update", &f.update}, {"SHA256_Final", &f.final}});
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
