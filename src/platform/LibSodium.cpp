/*
 * Loads libsodium's hashing, signing and random functions into one table on the first call of
 * functions() or loadError(), which share the outcome.
 */
#include "platform/LibSodium.h"

#include "platform/LoadLibrary.h"

namespace orl::libsodium {

namespace {

// libsodium's soname has stayed libsodium.so.23 since release 1.0.13.
constexpr const char *kSoname = "libsodium.so.23";

// Never deleted, so the table outlives threads still running at exit.
platform::LazyLibrary<Functions> &library() {
    static auto *library = new platform::LazyLibrary<Functions>([](Functions &f) {
        // sodium_init is only resolved here, not called: whoever uses the table must call init
        // before the other functions. One missing name fails the whole load.
        return platform::loadLibrary(kSoname, {{"sodium_init", &f.init},
                                               {"randombytes_buf", &f.randomBytes},
                                               {"crypto_hash_sha256", &f.hashSha256},
                                               {"crypto_hash_sha256_init", &f.hashSha256Init},
                                               {"crypto_hash_sha256_update", &f.hashSha256Update},
                                               {"crypto_hash_sha256_final", &f.hashSha256Final},
                                               {"crypto_sign_keypair", &f.signKeypair},
                                               {"crypto_sign_seed_keypair", &f.signSeedKeypair},
                                               {"crypto_sign_detached", &f.signDetached},
                                               {"crypto_sign_verify_detached", &f.signVerifyDetached}});
    });
    return *library;
}

} // namespace

const Functions *functions() {
    return library().functions();
}

// Triggers the load if it has not run yet.
const std::string &loadError() {
    return library().error();
}

} // namespace orl::libsodium
