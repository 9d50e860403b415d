#include "codesign/Sha256.h"

#include <openssl/evp.h>

namespace orl {

namespace {

// The algorithm, fetched once: an explicit fetch saves the lookup that each EVP_sha256() init makes.
const EVP_MD *sha256() {
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

} // namespace

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
    reset();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(_context);
}

bool Sha256::reset() {
    _ready = _context && sha256() && EVP_DigestInit_ex2(_context, sha256(), nullptr) == 1;
    return _ready;
}

void Sha256::update(const void *bytes, size_t length) {
    if (_ready && length) _ready = EVP_DigestUpdate(_context, bytes, length) == 1;
}

bool Sha256::finish(Digest256 &out) {
    unsigned int length = 0;
    const bool ok = _ready && EVP_DigestFinal_ex(_context, out.data(), &length) == 1 && length == out.size();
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
