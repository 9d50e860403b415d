// Sha256: SHA-256 through OpenSSL's libcrypto, which uses the CPU's SHA instructions where it has
// them. The code-signing service hashes bundle contents, listings and signed payloads with it.
//
// Callers: the code-signing service. A hash is made with reset(), fed with update() and read with
// finish(); reset() starts it over, so one object serves many files.
//
// Thread-safety: one object per thread; libcrypto is loaded once per process.
#pragma once

#include <orl/CodeIdentity.h>

#include <openssl/sha.h>

#include <cstddef>

namespace orl {

class Sha256 {
  public:
    Sha256();
    ~Sha256() = default;
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Whether libcrypto gave this object a working SHA-256 context. False only when libcrypto
    // cannot be loaded or refuses; every other call then does nothing and finish() answers false.
    bool ready() const { return _ready; }

    // Starts a new hash. False (and the object no longer ready) when libcrypto refuses.
    bool reset();
    // Adds bytes. A libcrypto failure makes the object unready, so finish() reports it.
    void update(const void *bytes, size_t length);
    // The digest of everything added since the last reset; false when any step failed.
    bool finish(Digest256 &out);

    // The digest of one buffer; absent when libcrypto fails.
    static std::optional<Digest256> of(const void *bytes, size_t length);

  private:
    SHA256_CTX _context{};
    bool _ready = false;
};

} // namespace orl
