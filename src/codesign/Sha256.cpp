#include "codesign/Sha256.h"

#include "codesign/Sodium.h"
#include "platform/LibCrypto.h"

#include <atomic>

namespace orl {

namespace {

std::atomic<uint64_t> smallHashSpent{0};

// Takes `length` bytes of the process's libsodium budget; false when they do not fit.
bool takeSmallHashBudget(uint64_t length) {
    uint64_t spent = smallHashSpent.load(std::memory_order_relaxed);
    do {
        if (length > Sha256::kSmallHashBudget - spent) return false;
    } while (!smallHashSpent.compare_exchange_weak(spent, spent + length, std::memory_order_relaxed));
    return true;
}

} // namespace

bool Sha256::reset(std::optional<uint64_t> expectedLength) {
    if (expectedLength && !libcrypto::inProcess() && takeSmallHashBudget(*expectedLength) &&
        reset(Engine::LibSodium))
        return true;
    return reset(Engine::LibCrypto);
}

bool Sha256::reset(Engine engine) {
    _engine = engine;
    if (engine == Engine::LibSodium) {
        const auto *functions = sodium();
        _ready = functions && functions->hashSha256Init(&_sodium) == 0;
    } else {
        const auto *crypto = libcrypto::functions();
        _ready = crypto && crypto->init(&_crypto) == 1;
    }
    return _ready;
}

void Sha256::update(const void *bytes, size_t length) {
    if (!_ready || !length) return;
    if (_engine == Engine::LibSodium)
        _ready = sodium()->hashSha256Update(&_sodium, static_cast<const unsigned char *>(bytes), length) == 0;
    else
        _ready = libcrypto::functions()->update(&_crypto, bytes, length) == 1;
}

bool Sha256::finish(Digest256 &out) {
    bool ok = false;
    if (_ready)
        ok = _engine == Engine::LibSodium ? sodium()->hashSha256Final(&_sodium, out.data()) == 0
                                          : libcrypto::functions()->final(out.data(), &_crypto) == 1;
    _ready = false;
    return ok;
}

std::optional<Digest256> Sha256::of(const void *bytes, size_t length) {
    Sha256 hash;
    if (!hash.reset(length)) return std::nullopt;
    hash.update(bytes, length);
    Digest256 out;
    if (!hash.finish(out)) return std::nullopt;
    return out;
}

} // namespace orl
