// The code-signing service: code identities of applications, their designated requirements, and
// the validation of code against a requirement.
//
// A CodeIdentity answers who an application is (signing identifier, bundle identifier, location,
// whether it is sandboxed, its entitlements). StaticCodeIdentity is the identity of an application
// bundle on disk: a directory with "Contents/Bundle.plist" and the signature
// "Contents/Signature.plist" (see BundleSigner.h for the bundle format). A CodeRequirement is an
// immutable value naming the code that may satisfy it; its compiled data is a canonical byte form,
// and equal requirements have equal data (BundleRequirement.h has the concrete requirement).
//
// Every error of this service is of kCodeSigningErrorDomain with a CodeSigningErrorCode, a
// description, the file path when a file is concerned, and the POSIX error of a failed system call
// as its underlying error.
//
// Thread-safety: code identities and requirements are immutable once made and may be shared
// between threads. Validation reads the bundle without changing any state.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/PropertyList.h>
#include <orl/URL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CodeIdentity;
class CodeRequirement;
class StaticCodeIdentity;
// Requirements and code identities are immutable and shared.
using CodeRequirementRef = std::shared_ptr<const CodeRequirement>;
using CodeIdentityRef = std::shared_ptr<const CodeIdentity>;
using StaticCodeIdentityRef = std::shared_ptr<const StaticCodeIdentity>;

namespace orl {
// The code-signing service's own error domain.
ORL_EXPORT extern const char *const kCodeSigningErrorDomain;
// The entitlement that marks an application as sandboxed.
ORL_EXPORT extern const char *const kAppSandboxEntitlement;

// Codes of kCodeSigningErrorDomain.
enum CodeSigningErrorCode : int64_t {
    kCodeSigningErrorBundleNotFound = 1,     // no directory at the bundle's location
    kCodeSigningErrorBundleMalformed = 2,    // Contents or Bundle.plist missing, not plain, or invalid
    kCodeSigningErrorUnsigned = 3,           // no Contents/Signature.plist
    kCodeSigningErrorSignatureMalformed = 4, // Signature.plist not plain or invalid
    kCodeSigningErrorSignatureInvalid = 5,   // the signature does not verify with its signer key
    kCodeSigningErrorContentsModified = 6,   // the bundle's contents no longer match the signature
    kCodeSigningErrorRequirementMalformed = 7,
    kCodeSigningErrorKeyFileInsecure = 8, // not a regular file, or group/other may access it
    kCodeSigningErrorKeyFileMalformed = 9,
    kCodeSigningErrorIO = 10,                // a read or write failed (see the underlying error)
    kCodeSigningErrorInvalidArgument = 11,   // an unusable identifier, entitlement or destination
    kCodeSigningErrorNoEntitlements = 12,    // the code identity has no entitlements to give
    kCodeSigningErrorCryptoUnavailable = 13, // libsodium could not be initialized
};

// SHA-256 digests and Ed25519 public keys.
using Digest256 = std::array<uint8_t, 32>;
using SignerPublicKey = std::array<uint8_t, 32>;

class SignerTrustStore;

// Whether a trust store vouches for code's claim to its signing identifier, and a sentence that
// says why (or why not) for log lines and tools.
struct SignerTrust {
    // No answer yet: not trusted, no reason.
    SignerTrust() = default;
    // An answer and its reason; the bundle identifier untrusted and trust decided.
    SignerTrust(bool isTrusted, std::string why) : trusted(isTrusted), reason(std::move(why)) {}

    bool trusted = false; // whether the store trusts the signer for the identifier
    std::string reason;   // why, or why not, in words
    // With `trusted`: whether the code's bundle identifier is one the signer is trusted for as
    // well (equal to the signing identifier, or matched by the trust entry that trusts it). The
    // preference and autosave migrations name the user's files by the bundle identifier, so they
    // run only then; `bundleIdentifierReason` says why not.
    bool bundleIdentifierTrusted = false;
    std::string bundleIdentifierReason;
    // Set when trust could not be decided (the trust store or the bundle could not be read): the
    // answer is then neither yes nor no, and `trusted` is false.
    ErrorRef undecided;
};
} // namespace orl

// The identity of a piece of code: its signing identifier, entitlements and signer. Immutable.
class ORL_EXPORT CodeIdentity {
  public:
    virtual ~CodeIdentity();

    // Whether the application is sandboxed.
    virtual bool isVelmed() const = 0;
    virtual std::string signingIdentifier() const = 0;
    virtual std::optional<std::string> bundleIdentifier() const = 0;
    // The bundle on disk, when the code has one.
    virtual std::optional<orl::URL> location() const = 0;
    // The requirement that this code satisfies and that names it.
    virtual CodeRequirementRef designatedRequirement() const = 0;
    // Whether this code, as it is now, satisfies `requirement`.
    virtual bool satisfiesRequirement(const CodeRequirement &requirement) const = 0;
    // The entitlements that the code's signature grants; absent when the identity has none to
    // give. The default has none.
    virtual std::optional<orl::PlistDictionary> entitlements() const;
    // Whether `store` trusts the code's signer for its signing identifier (see
    // SignerTrustStore.h). The default: not trusted, the code has no signature to check.
    virtual orl::SignerTrust signerTrust(const orl::SignerTrustStore &store) const;
};

// The code identity of an application bundle on disk, read from its signature.
class ORL_EXPORT StaticCodeIdentity : public CodeIdentity {
  public:
    // Reads the application bundle at `bundle`: its Contents/Bundle.plist and its signature, and
    // checks that the signature verifies with its signer key. The bundle's files are not hashed
    // here; validation does that. Absent with an error of kCodeSigningErrorDomain when the bundle
    // is missing, malformed or unsigned, or its signature does not verify.
    static StaticCodeIdentityRef createWithURL(const orl::URL &bundle, ErrorRef *error = nullptr);
    // Reads and validates the bundle at `bundle` in one pass through one descriptor of its root:
    // Signature.plist is read once, every other file once as it is hashed, Bundle.plist is parsed
    // from the bytes that were hashed, and the migration manifest's bytes are kept as they were
    // hashed (validatedManifest). The identity then stands for those bytes: checkValidity and
    // satisfiesRequirement answer from this validation and never read the bundle again. Contents
    // that do not match the signature still give an identity, with validationError() telling
    // why; absent with an error of kCodeSigningErrorDomain as createWithURL when the bundle is
    // missing, malformed or unsigned, its signature does not verify, or its files cannot be read
    // at all.
    static StaticCodeIdentityRef createValidatedWithURL(const orl::URL &bundle, ErrorRef *error = nullptr);

    // The migration manifest ("Contents/Resources/container-migration.plist") as a validation saw it.
    struct ValidatedManifest {
        // What the bundle holds at the manifest's path.
        enum class State {
            Absent,   // the bundle has none
            File,     // a regular file; `bytes` are the bytes the digest covers
            Unusable, // a link, folder or other item, or too large; `problem` says which
        };
        State state = State::Absent; // what was found
        orl::PlistData bytes;        // with File: the manifest's bytes, as the digest read them
        std::string problem;         // with Unusable: why the manifest cannot be used
    };
    // The manifest's path inside a bundle.
    static constexpr const char *kMigrationManifestPath = "Contents/Resources/container-migration.plist";

    // True when the entitlement kAppSandboxEntitlement is the boolean true.
    bool isVelmed() const override;
    std::string signingIdentifier() const override;
    std::optional<std::string> bundleIdentifier() const override;
    std::optional<orl::URL> location() const override;
    // Signed bundles: the signing identifier and the signer key. Ad-hoc bundles: the signing
    // identifier and the code digest.
    CodeRequirementRef designatedRequirement() const override;
    // The identifier and the key (or code digest) must match the requirement, and the bundle's
    // current contents must match the signature. A failure to read the bundle gives false.
    bool satisfiesRequirement(const CodeRequirement &requirement) const override;
    std::optional<orl::PlistDictionary> entitlements() const override;
    // Signed: the store trusts the signer key with a pattern that matches the signing identifier.
    // Ad hoc: the store pins this exact code digest for the signing identifier (a rebuilt bundle
    // has another digest and is not trusted). The bundle's files are not hashed here.
    orl::SignerTrust signerTrust(const orl::SignerTrustStore &store) const override;

    // The "Executable" of Bundle.plist: a path relative to the bundle.
    const std::string &executablePath() const { return _executable; }
    // Whether the signature is ad hoc (no signer key).
    bool isAdHoc() const { return !_signerKey.has_value(); }
    // The signer's Ed25519 public key; absent for an ad-hoc signature.
    const std::optional<orl::SignerPublicKey> &signerKey() const { return _signerKey; }
    // The signer's key fingerprint (see SigningKey::fingerprint), or "ad hoc".
    std::string signerDescription() const;
    // SHA-256 over the canonical listing of the bundle's files, as recorded in the signature.
    const orl::Digest256 &contentDigest() const { return _contentDigest; }
    // SHA-256 over what the signature covers (identifier, entitlements, content digest).
    const orl::Digest256 &codeDigest() const { return _codeDigest; }

    // Whether the bundle's files, as they are now, match the signature. On failure: false, and
    // kCodeSigningErrorContentsModified when they differ, or the error that stopped the walk.
    // A validated identity (createValidatedWithURL) answers from its validation.
    bool checkValidity(ErrorRef *error = nullptr) const;

    // Whether this identity was made by createValidatedWithURL.
    bool isValidated() const { return _validation != nullptr; }
    // Validated: null when the files matched the signature, else the error that says why not
    // (kCodeSigningErrorContentsModified, kCodeSigningErrorBundleMalformed, or kCodeSigningErrorIO
    // when a file could not be read: the validity could not be decided). Not validated: null.
    ErrorRef validationError() const;
    // Validated: the manifest as the validation hashed it; null otherwise.
    const ValidatedManifest *validatedManifest() const;
    // Whether `other` names the same code: the same code digest and signer key (so the same
    // identifiers, entitlements and contents digest) at the same location.
    bool describesSameCode(const StaticCodeIdentity &other) const;

  private:
    struct Validation {
        ErrorRef error;
        ValidatedManifest manifest;
    };
    struct ConstructionToken {
        explicit ConstructionToken() = default;
    };
    struct Fields {
        orl::URL location;
        std::string bundleIdentifier;
        std::string executable;
        std::string signingIdentifier;
        orl::PlistDictionary entitlements;
        orl::Digest256 contentDigest;
        orl::Digest256 codeDigest;
        std::optional<orl::SignerPublicKey> signerKey;
        std::shared_ptr<const Validation> validation;
    };

  public:
    // Only createWithURL can make the token.
    StaticCodeIdentity(ConstructionToken, Fields fields);

  private:
    orl::URL _location;
    std::string _bundleIdentifier;
    std::string _executable;
    std::string _signingIdentifier;
    orl::PlistDictionary _entitlements;
    orl::Digest256 _contentDigest;
    orl::Digest256 _codeDigest;
    std::optional<orl::SignerPublicKey> _signerKey;
    std::shared_ptr<const Validation> _validation;
};

// A condition on code identities (a designated requirement), kept in container access lists.
class ORL_EXPORT CodeRequirement {
  public:
    // Reads a requirement from its compiled data (the format is in BundleRequirement.h); absent
    // with kCodeSigningErrorRequirementMalformed when the data is malformed.
    static CodeRequirementRef requirementWithData(const std::vector<uint8_t> &data,
                                                  ErrorRef *error = nullptr);
    virtual ~CodeRequirement();

    // The compiled, canonical byte form.
    virtual std::vector<uint8_t> data() const = 0;
    // A readable form, for display.
    virtual std::string description() const = 0;
    // Whether `code` satisfies this requirement. `flags` must be 0; other flags give false.
    bool validate(const CodeIdentity &code, uint32_t flags = 0) const;

    // Equal when the compiled data is equal; the hash is of that data.
    bool operator==(const CodeRequirement &other) const;
    size_t hash() const;
};

namespace orl {

// Hashing and equality of requirements for unordered sets of CodeRequirementRef.
struct CodeRequirementRefHash {
    // The requirement's hash; 0 for null.
    size_t operator()(const CodeRequirementRef &r) const { return r ? r->hash() : 0; }
};
// Equality of requirements behind pointers (two nulls are equal).
struct CodeRequirementRefEqual {
    // Whether both are null or both equal.
    bool operator()(const CodeRequirementRef &a, const CodeRequirementRef &b) const {
        return a && b ? *a == *b : a == b;
    }
};

} // namespace orl
