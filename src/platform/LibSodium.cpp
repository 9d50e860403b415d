#include "platform/LibSodium.h"

#include "platform/LoadLibrary.h"

#include <mutex>

namespace orl::libsodium {

namespace {

// libsodium's soname has stayed libsodium.so.23 since release 1.0.13.
constexpr const char *kSoname = "libsodium.so.23";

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
        state.error =
            platform::loadLibrary(kSoname, {{"sodium_init", &f.init},
                                            {"randombytes_buf", &f.randomBytes},
                                            {"crypto_hash_sha256", &f.hashSha256},
                                            {"crypto_sign_keypair", &f.signKeypair},
                                            {"crypto_sign_seed_keypair", &f.signSeedKeypair},
                                            {"crypto_sign_detached", &f.signDetached},
                                            {"crypto_sign_verify_detached", &f.signVerifyDetached}});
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

} // namespace orl::libsodium
