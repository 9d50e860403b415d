// CodeSignature: the contents of a bundle's Contents/Signature.plist, and what its signature
// covers.
//
// Signature.plist is a binary property list, a dictionary with:
//   "Identifier"    string, the signing identifier (1..65535 bytes, no NUL)
//   "Entitlements"  dictionary (may be left out: no entitlements)
//   "Digest"        data, 32 bytes: the bundle's content digest (BundleDigest.h)
//   "SignerKey"     data, 32 bytes: the Ed25519 public key (signed bundles only)
//   "Signature"     data, 64 bytes: the Ed25519 signature of the signed payload (with SignerKey)
// An ad-hoc signature has neither "SignerKey" nor "Signature". Other keys are ignored.
//
// Signed payload (version 1):
//   "orl.code-signature.v1\n"
//   u32 identifier length, identifier
//   u32 length of the entitlements' canonical encoding, that encoding
//   32 bytes content digest
// The code digest is the SHA-256 of the signed payload: an ad-hoc requirement names it, so the
// identifier and the entitlements are bound to the contents even without a key.
//
// Canonical encoding of a property-list value: a tag byte, then
//   'D' u32 count, then per entry (sorted by key bytes, ties in their order): u32 key length,
//       key, value
//   'A' u32 count, values      'S' u32 length, UTF-8 bytes      'X' u32 length, data bytes
//   'I' u64 integer bits       'R' u64 IEEE-754 bits            'T' u64 IEEE-754 bits (date)
//   'B' u8 0 or 1
// All integers big-endian.
//
// Thread-safety: a value type; reentrant.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/PropertyList.h>
#include <orl/SigningKey.h>

#include <optional>
#include <string>
#include <vector>

namespace orl {

class CodeSignature {
  public:
    static constexpr const char *kPayloadHeader = "orl.code-signature.v1\n";

    std::string identifier;
    PlistDictionary entitlements;
    Digest256 contentDigest{};
    std::optional<SignerPublicKey> signerKey;
    std::optional<SignatureBytes> signature;

    // Reads the dictionary of a Signature.plist. Absent with kCodeSigningErrorSignatureMalformed
    // (description naming `path` and what is wrong) when a key is missing or has the wrong type
    // or size.
    static std::optional<CodeSignature> fromPlist(const PlistValue &value, const std::string &path,
                                                  ErrorRef *error = nullptr);
    // The dictionary to write as Signature.plist.
    PlistValue toPlist() const;

    std::vector<uint8_t> signedPayload() const;
    // SHA-256 of signedPayload(); absent only when libcrypto fails.
    std::optional<Digest256> codeDigest() const;
    // Whether the signature verifies with the signer key; false for an ad-hoc signature.
    bool verify() const;

    // The canonical encoding of `value`, appended to `out`.
    static void encodeCanonical(const PlistValue &value, std::vector<uint8_t> &out);
};

} // namespace orl
