#include "codesign/Sha256.h"

#include "platform/LibCrypto.h"

namespace orl {

namespace {

// The algorithm, fetched once: an explicit fetch saves the lookup that each EVP_sha256() init makes.
// Null when libcrypto cannot be loaded or has no SHA-256.
const EVP_MD *sha256() {
    static EVP_MD *md = [] {
        const auto *crypto = libcrypto::functions();
        return crypto ? crypto->mdFetch(nullptr, "SHA256", nullptr) : nullptr;
    }();
    return md;
}

} // namespace

Sha256::Sha256() {
    if (const auto *crypto = libcrypto::functions()) _context = crypto->contextNew();
    reset();
}

Sha256::~Sha256() {
    // A context exists only when libcrypto was loaded.
    if (_context) libcrypto::functions()->contextFree(_context);
}

bool Sha256::reset() {
    _ready = _context && sha256() && libcrypto::functions()->digestInit(_context, sha256(), nullptr) == 1;
    return _ready;
}

void Sha256::update(const void *bytes, size_t length) {
    if (_ready && length) _ready = libcrypto::functions()->digestUpdate(_context, bytes, length) == 1;
}

bool Sha256::finish(Digest256 &out) {
    unsigned int length = 0;
    const bool ok = _ready && libcrypto::functions()->digestFinal(_context, out.data(), &length) == 1 &&
                    length == out.size();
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
