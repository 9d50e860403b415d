// Sha256: SHA-256 for the code-signing service, which hashes bundle contents, listings and signed
// payloads with it.
//
// Two engines compute the same function. libcrypto (OpenSSL) uses the CPU's SHA instructions and
// hashes about four times as fast as libsodium's portable code, but loading it costs a process
// about 0.5 ms (its 20,000 relocations), as much as libsodium takes to hash 250 KB. So a hash
// whose length is known up front is computed with libsodium while libcrypto is not in the process
// yet and the process has hashed less than kSmallHashBudget bytes that way; after that, and for a
// hash of unknown length, libcrypto is loaded and used. A process that hashes little (`orlctl run`
// of a small application) never loads libcrypto, and one that hashes much pays at most the budget
// in slower hashing before it does. The digests are the same either way.
//
// Callers: the code-signing service. A hash is started with reset(), fed with update() and read
// with finish(); reset() starts it over, so one object serves many hashes.
//
// Thread-safety: one object per thread; the engines are loaded once per process, and the budget is
// shared by all threads.
#pragma once

#include <orl/CodeIdentity.h>

#include <openssl/sha.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orl {

class Sha256 {
  public:
    enum class Engine { LibCrypto, LibSodium };

    // The bytes a process hashes with libsodium, at most, before it loads libcrypto.
    static constexpr uint64_t kSmallHashBudget = uint64_t{256} * 1024;

    // Not started: reset() first.
    Sha256() = default;
    ~Sha256() = default;
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Whether the hash is started and every step so far worked.
    bool ready() const { return _ready; }
    // The engine of the hash since the last reset().
    Engine engine() const { return _engine; }

    // Starts a new hash of about `expectedLength` bytes (unknown when absent), with the engine
    // chosen as the header says. False (and the object not ready) when no engine can hash:
    // libsodium failing falls back to libcrypto, and libcrypto failing is the failure.
    bool reset(std::optional<uint64_t> expectedLength = std::nullopt);
    // Starts a new hash with `engine`, whatever the budget says. False when it cannot be loaded.
    bool reset(Engine engine);
    // Adds bytes. A failure of the engine makes the object unready, so finish() reports it.
    void update(const void *bytes, size_t length);
    // The digest of everything added since the last reset; false when any step failed.
    bool finish(Digest256 &out);

    // The digest of one buffer; absent when no engine can hash.
    static std::optional<Digest256> of(const void *bytes, size_t length);

  private:
    Engine _engine = Engine::LibCrypto;
    bool _ready = false;
    SHA256_CTX _crypto{};
    crypto_hash_sha256_state _sodium{};
};

} // namespace orl
