/*
 * Creates libsodium signing key pairs, keeps them in small text files, and signs and verifies
 * messages with them. A key comes from fresh randomness or from a 32-byte seed; loading a secret
 * key file ends in the seed path, so the public half is recomputed rather than read. Both kinds of
 * key file pass through the same bounded reader and the same parser, and the reader is stricter
 * for secret ones. Creating a key first checks that libsodium is ready, and signing relies on that
 * check having passed. Buffers that held secret bytes are wiped on success and on failure.
 */
#include <orl/Path.h>
#include <orl/SigningKey.h>

#include "codesign/CodeSigningError.h"
#include "codesign/Hex.h"
#include "codesign/Sodium.h"
#include "hostfs/AtomicWrite.h"
#include "hostfs/DescriptorIO.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

namespace {

// A buffer for secret bytes that is wiped when it goes.
template <size_t N> struct WipedBuffer {
    std::array<uint8_t, N> bytes{};
    // Unlike a plain memset, explicit_bzero is not dropped by the optimiser when the memory is
    // about to go out of use.
    ~WipedBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
};

bool cryptoUnavailable(ErrorRef *error) {
    return codeSigningError(error, kCodeSigningErrorCryptoUnavailable, sodiumUnavailableReason());
}

std::string toHex(const uint8_t *bytes, size_t length) {
    return hex::encode(bytes, length);
}

// Reads a key file of at most kMaxKeyFileSize bytes into `buffer`; `secret` adds the checks for
// a secret key file. Returns the number of bytes read, or -1 after storing an error.
template <size_t N>
ssize_t readKeyFile(const std::string &path, bool secret, WipedBuffer<N> *buffer, ErrorRef *error) {
    // The buffer must hold at least one byte more than the limit, so that a file over the limit
    // shows up as a longer read instead of being cut off unnoticed.
    static_assert(N > SigningKey::kMaxKeyFileSize);
    // O_NOFOLLOW makes a symbolic link in the last path component fail with ELOOP; links in parent
    // folders are still followed. O_NONBLOCK keeps the open from hanging on a FIFO without a
    // writer, which the regular file check then refuses.
    ScopedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Saved at once, because building the message may change errno.
        int err = errno;
        if (err == ELOOP)
            codeSigningError(error, kCodeSigningErrorKeyFileInsecure, "key file is a symbolic link: " + path,
                             path);
        else
            codeSigningError(error, kCodeSigningErrorIO,
                             fmt::format("cannot open key file {}: {}", path, std::strerror(err)), path, err);
        return -1;
    }
    struct stat st;
    // Examines the open descriptor rather than the path, so the checks apply to the very file that
    // is read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        int err = errno;
        codeSigningError(error, kCodeSigningErrorIO,
                         fmt::format("cannot examine key file {}: {}", path, std::strerror(err)), path, err);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        codeSigningError(error, secret ? kCodeSigningErrorKeyFileInsecure : kCodeSigningErrorKeyFileMalformed,
                         "key file is not a regular file: " + path, path);
        return -1;
    }
    // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave 0
    // and pass.
    if (secret && (st.st_mode & 077) != 0) {
        codeSigningError(error, kCodeSigningErrorKeyFileInsecure,
                         fmt::format("secret key file {} may be accessed by group or others (mode {:04o}); "
                                     "it must have mode 0600",
                                     path, st.st_mode & 07777),
                         path);
        return -1;
    }
    if (st.st_size > static_cast<off_t>(SigningKey::kMaxKeyFileSize)) {
        codeSigningError(error, kCodeSigningErrorKeyFileMalformed, "key file is too large: " + path, path);
        return -1;
    }
    size_t total = 0;
    if (int err = readFully(fd.get(), buffer->bytes.data(), N, &total)) {
        codeSigningError(error, kCodeSigningErrorIO,
                         fmt::format("cannot read key file {}: {}", path, std::strerror(err)), path, err);
        return -1;
    }
    // The file may have grown since fstat, so the count of bytes actually read is checked too.
    if (total > SigningKey::kMaxKeyFileSize) {
        codeSigningError(error, kCodeSigningErrorKeyFileMalformed, "key file is too large: " + path, path);
        return -1;
    }
    return static_cast<ssize_t>(total);
}

// Parses "<header>\n<64 hex digits>[\n]" into 32 bytes.
bool parseKeyText(const uint8_t *text, size_t length, std::string_view header, uint8_t *out) {
    std::string_view view(reinterpret_cast<const char *>(text), length);
    // The size test comes first so that indexing the byte after the header stays in range. A
    // header line ending in "\r\n" is refused, since that byte must be '\n'.
    if (view.size() < header.size() + 1 || view.substr(0, header.size()) != header ||
        view[header.size()] != '\n')
        return false;
    view.remove_prefix(header.size() + 1);
    // Drops one newline at most; a second one, or a '\r', leaves 65 characters and fails the
    // length check below.
    if (!view.empty() && view.back() == '\n') view.remove_suffix(1);
    if (view.size() != 64) return false;
    return hex::decode(view, out, 32);
}

// Writes `text` as the new file `path` with `mode`, refusing an existing item (EEXIST), so that
// a reader sees no key file or a whole one. Returns 0, or an errno value; nothing is left at
// `path` or beside it after a failure.
int writeNewFile(const std::string &path, mode_t mode, const std::string &text) {
    // An empty folder part means the current directory. The folder stays open so that the write
    // and any cleanup act on the same directory.
    const std::string folderPath(path::deletingLastComponentView(path));
    ScopedDescriptor folder(
        ::open(folderPath.empty() ? "." : folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno;
    const std::string name = path::lastComponent(path);
    const AtomicWriteResult written =
        writeFileAtomicallyAt(folder.get(), name, text.data(), text.size(), mode, ExistingItem::Keep);
    // Only this step removes the file. After an EEXIST failure the name belongs to an item that
    // was there before and must be kept.
    if (written.step == AtomicWriteStep::SyncFolder) ::unlinkat(folder.get(), name.c_str(), 0);
    return written.error;
}

} // namespace

SigningKey::SigningKey() = default;

SigningKey::~SigningKey() {
    explicit_bzero(_secretKey.data(), _secretKey.size());
}

SigningKeyRef SigningKey::generate(ErrorRef *error) {
    if (!sodiumReady()) return cryptoUnavailable(error), nullptr;
    std::shared_ptr<SigningKey> key(new SigningKey());
    sodium()->signKeypair(key->_publicKey.data(), key->_secretKey.data());
    return key;
}

// The same seed gives the same key pair, which is why a secret key file needs to store only the
// seed. The caller still owns its seed and has to wipe it.
SigningKeyRef SigningKey::fromSeed(const std::array<uint8_t, 32> &seed, ErrorRef *error) {
    if (!sodiumReady()) return cryptoUnavailable(error), nullptr;
    std::shared_ptr<SigningKey> key(new SigningKey());
    sodium()->signSeedKeypair(key->_publicKey.data(), key->_secretKey.data(), seed.data());
    return key;
}

SigningKeyRef SigningKey::readFromFile(const std::string &path, ErrorRef *error) {
    if (!sodiumReady()) return cryptoUnavailable(error), nullptr;
    WipedBuffer<kMaxKeyFileSize + 1> text;
    ssize_t length = readKeyFile(path, true, &text, error);
    if (length < 0) return nullptr;
    WipedBuffer<32> seed;
    if (!parseKeyText(text.bytes.data(), static_cast<size_t>(length), kSecretKeyHeader, seed.bytes.data())) {
        codeSigningError(error, kCodeSigningErrorKeyFileMalformed, "not a secret key file: " + path, path);
        return nullptr;
    }
    return fromSeed(seed.bytes, error);
}

// Needs no sodiumReady() check of its own, since it only parses text. It checks the form of the
// file, not whether the 32 bytes make a usable key.
std::optional<SignerPublicKey> SigningKey::readPublicKeyFromFile(const std::string &path, ErrorRef *error) {
    WipedBuffer<kMaxKeyFileSize + 1> text;
    ssize_t length = readKeyFile(path, false, &text, error);
    if (length < 0) return std::nullopt;
    SignerPublicKey key;
    if (!parseKeyText(text.bytes.data(), static_cast<size_t>(length), kPublicKeyHeader, key.data())) {
        codeSigningError(error, kCodeSigningErrorKeyFileMalformed, "not a public key file: " + path, path);
        return std::nullopt;
    }
    return key;
}

// Writes the secret key to `path` and the public key to `path` plus ".pub", so "id" also gives
// "id.pub". Neither may exist yet. If the second write fails, the first file is removed, so that a
// retry is not refused because of it.
bool SigningKey::writeToFile(const std::string &path, ErrorRef *error) const {
    const std::string publicPath = path + ".pub";
    // Built in place so that no temporary copy of the secret is left behind.
    const size_t headerLength = std::strlen(kSecretKeyHeader);
    // Allocated at its final size; the '\n' fill already supplies the separator after the header.
    std::string secretText(headerLength + 1 + 64 + 1, '\n');
    std::memcpy(secretText.data(), kSecretKeyHeader, headerLength);
    // libsodium's 64-byte secret key is the seed followed by the public key, so the first 32 bytes
    // are enough for readFromFile to rebuild the pair.
    hex::encode(_secretKey.data(), 32, secretText.data() + headerLength + 1);
    secretText.back() = '\n';
    int err = writeNewFile(path, 0600, secretText);
    // Wiped before the result is examined, so the failure return is covered as well.
    explicit_bzero(secretText.data(), secretText.size());
    if (err != 0)
        return codeSigningError(error, kCodeSigningErrorIO,
                                fmt::format("cannot write secret key file {}: {}", path, std::strerror(err)),
                                path, err);
    std::string publicText =
        std::string(kPublicKeyHeader) + "\n" + toHex(_publicKey.data(), _publicKey.size()) + "\n";
    err = writeNewFile(publicPath, 0644, publicText);
    if (err != 0) {
        ::unlink(path.c_str()); // the secret key file that this call wrote
        return codeSigningError(
            error, kCodeSigningErrorIO,
            fmt::format("cannot write public key file {}: {}", publicPath, std::strerror(err)), publicPath,
            err);
    }
    return true;
}

// Hashes the raw key bytes, not the text of the key file, and writes the 32-byte digest as 64 hex
// digits. Without libsodium the result is an explanatory text that does not depend on the key, so
// it cannot tell keys apart.
std::string SigningKey::fingerprint(const SignerPublicKey &key) {
    const auto *functions = sodium();
    if (!functions) return "SHA256:unavailable (" + sodiumUnavailableReason() + ")";
    uint8_t hash[crypto_hash_sha256_BYTES];
    functions->hashSha256(hash, key.data(), key.size());
    return "SHA256:" + toHex(hash, sizeof hash);
}

// Passes no length pointer because a detached signature has a fixed size.
SignatureBytes SigningKey::sign(const std::vector<uint8_t> &message) const {
    SignatureBytes signature;
    // A key exists only once libsodium is ready.
    sodium()->signDetached(signature.data(), nullptr, message.data(), message.size(), _secretKey.data());
    return signature;
}

// False means either that the signature does not match or that libsodium is unavailable; the
// caller cannot tell which. libsodium reports a valid signature as 0.
bool SigningKey::verify(const SignerPublicKey &key, const std::vector<uint8_t> &message,
                        const SignatureBytes &signature) {
    const auto *functions = sodium();
    if (!functions) return false;
    return functions->signVerifyDetached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

} // namespace orl
