#include "codesign/Sha256.h"

#include "platform/LibCrypto.h"

namespace orl {

Sha256::Sha256() {
    reset();
}

bool Sha256::reset() {
    const auto *crypto = libcrypto::functions();
    _ready = crypto && crypto->init(&_context) == 1;
    return _ready;
}

void Sha256::update(const void *bytes, size_t length) {
    if (_ready && length) _ready = libcrypto::functions()->update(&_context, bytes, length) == 1;
}

bool Sha256::finish(Digest256 &out) {
    const bool ok = _ready && libcrypto::functions()->final(out.data(), &_context) == 1;
    _ready = false;
    return ok;
}

std::optional<Digest256> Sha256::of(const void *bytes, size_t length) {
    Sha256 hash;
    hash.update(bytes, length);
    Digest256 out;
    if (!hash.finish(out)) return std::nullopt;
    return out;
}

} // namespace orl
