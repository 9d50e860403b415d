// SigningKey: an Ed25519 key pair that signs application bundles, and the key files that hold it.
//
// Key files (version 1), text:
//   secret key file   "orl-ed25519-secret-key-v1\n" then the 32-byte seed as 64 lower-case hex
//                     digits and "\n"; mode 0600.
//   public key file   the secret key file's path + ".pub": "orl-ed25519-public-key-v1\n" then
//                     the 32-byte public key as 64 hex digits and "\n"; mode 0644.
// The secret is never printed, logged or put in an error; the key's memory is wiped when the
// object goes. A secret key file is created with O_EXCL|O_NOFOLLOW (an existing file or link is
// never replaced) and read only when it is a regular file, not a symbolic link, that neither
// group nor others may access (mode & 077 == 0).
//
// A fingerprint names a public key for people: "SHA256:" and the SHA-256 of the 32 key bytes in
// lower-case hex.
//
// Who calls it: BundleSigner, orlctl, tests. Thread-safety: a key is immutable once made; its
// operations may be called from any thread.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orl {

class SigningKey;
// Keys are immutable and shared.
using SigningKeyRef = std::shared_ptr<const SigningKey>;

// An Ed25519 signature.
using SignatureBytes = std::array<uint8_t, 64>;

class ORL_EXPORT SigningKey {
  public:
    // The first lines of the key files, and the largest key file read.
    static constexpr const char *kSecretKeyHeader = "orl-ed25519-secret-key-v1";
    static constexpr const char *kPublicKeyHeader = "orl-ed25519-public-key-v1";
    static constexpr size_t kMaxKeyFileSize = 4096;

    // A new random key pair. Absent with kCodeSigningErrorCryptoUnavailable when libsodium cannot
    // be initialized.
    static SigningKeyRef generate(ErrorRef *error = nullptr);
    // The key pair of a 32-byte seed.
    static SigningKeyRef fromSeed(const std::array<uint8_t, 32> &seed, ErrorRef *error = nullptr);
    // Reads a secret key file. Absent with kCodeSigningErrorKeyFileInsecure (not a regular file,
    // a symbolic link, or accessible to group or others), kCodeSigningErrorKeyFileMalformed, or
    // kCodeSigningErrorIO with the POSIX error.
    static SigningKeyRef readFromFile(const std::string &path, ErrorRef *error = nullptr);
    // Reads a public key file; fails like readFromFile except that any mode is accepted.
    static std::optional<SignerPublicKey> readPublicKeyFromFile(const std::string &path,
                                                                ErrorRef *error = nullptr);

    ~SigningKey();
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    // Writes the secret key file at `path` (mode 0600) and the public key file at path + ".pub".
    // Fails with kCodeSigningErrorIO when either exists already (nothing is replaced) or cannot be
    // written; a secret key file written before the failure is removed again.
    bool writeToFile(const std::string &path, ErrorRef *error = nullptr) const;

    // The public half of the key.
    const SignerPublicKey &publicKey() const { return _publicKey; }
    // The fingerprint of this key's public half, or of `key`.
    std::string fingerprint() const { return fingerprint(_publicKey); }
    static std::string fingerprint(const SignerPublicKey &key);

    // The detached Ed25519 signature of `message`.
    SignatureBytes sign(const std::vector<uint8_t> &message) const;
    // Whether `signature` is `key`'s signature of `message`.
    static bool verify(const SignerPublicKey &key, const std::vector<uint8_t> &message,
                       const SignatureBytes &signature);

  private:
    SigningKey();
    std::array<uint8_t, 64> _secretKey; // libsodium's form: seed, then public key
    SignerPublicKey _publicKey;
};

} // namespace orl
