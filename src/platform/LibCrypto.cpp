#include "platform/LibCrypto.h"

#include "platform/LoadLibrary.h"

#include <mutex>
#include <openssl/opensslv.h>

#define ORL_LIBCRYPTO_STRING(x) #x
#define ORL_LIBCRYPTO_SONAME(major) "libcrypto.so." ORL_LIBCRYPTO_STRING(major)

namespace orl::libcrypto {

namespace {

struct Loaded {
    Functions functions;
    std::string error;
    bool ok = false;
};

const Loaded &loaded() {
    static Loaded state;
    static std::once_flag once;
    std::call_once(once, [] {
        auto &f = state.functions;
        state.error = platform::loadLibrary(ORL_LIBCRYPTO_SONAME(OPENSSL_VERSION_MAJOR),
                                            {{"EVP_MD_fetch", &f.mdFetch},
                                             {"EVP_MD_CTX_new", &f.contextNew},
                                             {"EVP_MD_CTX_free", &f.contextFree},
                                             {"EVP_DigestInit_ex2", &f.digestInit},
                                             {"EVP_DigestUpdate", &f.digestUpdate},
                                             {"EVP_DigestFinal_ex", &f.digestFinal}});
        state.ok = state.error.empty();
    });
    return state;
}

} // namespace

const Functions *functions() {
    const Loaded &state = loaded();
    return state.ok ? &state.functions : nullptr;
}

const std::string &loadError() {
    return loaded().error;
}

} // namespace orl::libcrypto
