// BundleRequirement: the code requirement of the library's own code-signing service. It names a
// signing identifier and either the signer's Ed25519 public key (satisfied by any bundle with that
// identifier signed by that key, whatever its contents) or a code digest (satisfied only by the
// very code an ad-hoc signature describes).
//
// Compiled data (version 1), the canonical byte form: equal requirements have equal data, and
// requirementWithData accepts nothing else.
//   u8  version                 1
//   u8  kind                    1 signer key, 2 code digest
//   u16 identifier length N     big-endian, 1..65535
//   N   identifier bytes        no NUL byte
//   32  value                   the Ed25519 public key, or the SHA-256 code digest
// Nothing may follow the value.
//
// Readable form: identifier "ID" and signer key SHA256:<fingerprint hex>, or
// identifier "ID" and code digest <digest hex>; quotes and backslashes in ID are escaped.
//
// Who calls it: the container ACL (through CodeRequirement), code identities, orlctl.
// Thread-safety: immutable; may be shared between threads.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orl {

class BundleRequirement;
// Requirements are immutable and shared.
using BundleRequirementRef = std::shared_ptr<const BundleRequirement>;

class ORL_EXPORT BundleRequirement : public ::CodeRequirement {
  public:
    // What the requirement asks for besides the identifier: a signer key or a code digest.
    enum class Kind : uint8_t { SignerKey = 1, CodeDigest = 2 };

    // The version byte of the compiled data, and the longest identifier it can hold.
    static constexpr uint8_t kDataVersion = 1;
    static constexpr size_t kMaxIdentifierLength = 0xFFFF;

    // A requirement for code with `identifier` signed by `key`. Absent with
    // kCodeSigningErrorInvalidArgument when the identifier is empty, longer than
    // kMaxIdentifierLength or holds a NUL byte.
    static BundleRequirementRef requirementForSigner(const std::string &identifier,
                                                     const orl::SignerPublicKey &key,
                                                     ErrorRef *error = nullptr);
    // A requirement for the code with `identifier` whose code digest is `digest`. Fails as above.
    static BundleRequirementRef requirementForCodeDigest(const std::string &identifier,
                                                         const orl::Digest256 &digest,
                                                         ErrorRef *error = nullptr);
    // Reads compiled data; absent with kCodeSigningErrorRequirementMalformed when it is not
    // exactly one requirement in the format above.
    static BundleRequirementRef fromData(const uint8_t *bytes, size_t length, ErrorRef *error = nullptr);

    // The kind and the signing identifier asked for.
    Kind kind() const { return _kind; }
    const std::string &identifier() const { return _identifier; }
    // The signer key or the code digest.
    const std::array<uint8_t, 32> &value() const { return _value; }

    std::vector<uint8_t> data() const override;
    std::string description() const override;

  private:
    BundleRequirement(Kind kind, std::string identifier, const std::array<uint8_t, 32> &value);

    Kind _kind;
    std::string _identifier;
    std::array<uint8_t, 32> _value;
};

} // namespace orl
