/*
 * Represents an application bundle on disk as a code identity, built from its info and signature.
 * createWithURL reads both, verifies a signer's signature and stores the results; the other
 * methods answer from those stored fields. The bundle's files are hashed only in checkValidity,
 * which satisfiesRequirement calls as its last step. Code without a signer key is ad hoc and is
 * identified by its code digest instead.
 */
#include <orl/BundleRequirement.h>
#include <orl/CodeIdentity.h>
#include <orl/SignerTrustStore.h>
#include <orl/SigningKey.h>

#include "codesign/BundleDigest.h"
#include "codesign/BundleReader.h"
#include "codesign/CodeSigningError.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

StaticCodeIdentity::StaticCodeIdentity(ConstructionToken, Fields fields)
    : _location(std::move(fields.location)), _bundleIdentifier(std::move(fields.bundleIdentifier)),
      _executable(std::move(fields.executable)), _signingIdentifier(std::move(fields.signingIdentifier)),
      _entitlements(std::move(fields.entitlements)), _contentDigest(fields.contentDigest),
      _codeDigest(fields.codeDigest), _signerKey(fields.signerKey) {}

// A non-null result means that the signature could be read and, if it names a signer key, verifies
// with it. It does not mean that the files still match; checkValidity answers that.
StaticCodeIdentityRef StaticCodeIdentity::createWithURL(const orl::URL &bundle, ErrorRef *error) {
    if (!bundle.isFileURL()) {
        orl::codeSigningError(error, orl::kCodeSigningErrorBundleNotFound,
                              "an application bundle must be a file URL: " + bundle.absoluteString());
        return nullptr;
    }
    auto reader = orl::BundleReader::open(bundle.path(), error);
    if (!reader) return nullptr;
    auto info = reader->readBundleInfo(error);
    if (!info) return nullptr;
    auto signature = reader->readSignature(error);
    if (!signature) return nullptr;
    // An ad-hoc signature has no key to verify with, so it passes this step.
    if (signature->signerKey && !signature->verify()) {
        orl::codeSigningError(error, orl::kCodeSigningErrorSignatureInvalid,
                              "the signature of " + bundle.path() + " does not verify with its signer key",
                              bundle.path() + "/Contents/Signature.plist");
        return nullptr;
    }
    auto codeDigest = signature->codeDigest();
    if (!codeDigest) {
        orl::codeSigningError(error, orl::kCodeSigningErrorCryptoUnavailable,
                              "libcrypto cannot compute SHA-256");
        return nullptr;
    }
    // The list is positional and must follow the order in which Fields declares its members.
    Fields fields{bundle,
                  std::move(info->bundleIdentifier),
                  std::move(info->executable),
                  signature->identifier,
                  signature->entitlements,
                  signature->contentDigest,
                  *codeDigest,
                  signature->signerKey};
    return std::make_shared<const StaticCodeIdentity>(ConstructionToken(), std::move(fields));
}

bool StaticCodeIdentity::isVelmed() const {
    const orl::PlistValue *value = _entitlements.find(orl::kAppSandboxEntitlement);
    // Compared with an optional holding true, because testing the optional itself would accept a
    // value of false. A missing key or a value of false gives false.
    return value && value->asBool() == std::optional<bool>(true);
}

std::string StaticCodeIdentity::signingIdentifier() const {
    return _signingIdentifier;
}

std::optional<std::string> StaticCodeIdentity::bundleIdentifier() const {
    return _bundleIdentifier;
}

std::optional<orl::URL> StaticCodeIdentity::location() const {
    return _location;
}

// This optional is always set: a bundle without entitlements yields an empty dictionary, not
// nullopt.
std::optional<orl::PlistDictionary> StaticCodeIdentity::entitlements() const {
    return _entitlements;
}

// For signed code the requirement names the signer key, so changed code with the same identifier
// and signer can still meet it. For ad-hoc code it names the code digest, so a different digest
// fails.
CodeRequirementRef StaticCodeIdentity::designatedRequirement() const {
    // The identifier was checked when the signature was read, so neither factory can fail here.
    if (_signerKey) return orl::BundleRequirement::requirementForSigner(_signingIdentifier, *_signerKey);
    return orl::BundleRequirement::requirementForCodeDigest(_signingIdentifier, _codeDigest);
}

std::string StaticCodeIdentity::signerDescription() const {
    return _signerKey ? orl::SigningKey::fingerprint(*_signerKey) : "ad hoc";
}

// The digest is computed anew on each call, so the answer reflects the files at that moment and
// costs a full pass over them.
bool StaticCodeIdentity::checkValidity(ErrorRef *error) const {
    auto digest = orl::BundleDigest::computeAtPath(_location.path(), error);
    if (!digest) return false;
    if (*digest != _contentDigest)
        return orl::codeSigningError(error, orl::kCodeSigningErrorContentsModified,
                                     "the contents of " + _location.path() + " do not match its signature",
                                     _location.path());
    return true;
}

// Gives no reason for a false result: checkValidity is called without an error to fill, so
// unreadable files and modified files look alike.
bool StaticCodeIdentity::satisfiesRequirement(const CodeRequirement &requirement) const {
    // Declared outside the branch because bundleRequirement may point into it until the end of the
    // method.
    orl::BundleRequirementRef parsed;
    auto *bundleRequirement = dynamic_cast<const orl::BundleRequirement *>(&requirement);
    if (!bundleRequirement) {
        // Another implementation of CodeRequirement: judge it by its compiled data.
        auto data = requirement.data();
        parsed = orl::BundleRequirement::fromData(data.data(), data.size());
        if (!parsed) return false;
        bundleRequirement = parsed.get();
    }
    if (bundleRequirement->identifier() != _signingIdentifier) return false;
    switch (bundleRequirement->kind()) {
    case orl::BundleRequirement::Kind::SignerKey:
        // Ad-hoc code has no key and so never meets a signer requirement.
        if (!_signerKey || *_signerKey != bundleRequirement->value()) return false;
        break;
    case orl::BundleRequirement::Kind::CodeDigest:
        // Signed code has a code digest too, so it can meet this kind as well.
        if (_codeDigest != bundleRequirement->value()) return false;
        break;
    }
    // Cheap checks first; hashing the bundle's files is what costs.
    return checkValidity();
}

// Judges only the signer or the code digest against the store; it does not check the bundle's
// contents, which takes a call to checkValidity.
orl::SignerTrust StaticCodeIdentity::signerTrust(const orl::SignerTrustStore &store) const {
    // The identifier comes from the bundle: shown escaped.
    std::string identifier;
    // The unsigned type matters: as a negative char, a UTF-8 byte such as 0xC3 would count as
    // below 0x20 and be escaped. A newline becomes \x0a and a quote becomes \". The store is still
    // asked with the raw identifier.
    for (unsigned char c : _signingIdentifier) {
        if (c < 0x20 || c == 0x7F)
            identifier += fmt::format("\\x{:02x}", c);
        else if (c == '"' || c == '\\')
            identifier += std::string("\\") + static_cast<char>(c);
        else
            identifier += static_cast<char>(c);
    }
    const orl::TrustEntry *entry = nullptr;
    if (_signerKey) {
        const std::string signer = orl::SigningKey::fingerprint(*_signerKey);
        if (store.isSignerTrusted(*_signerKey, _signingIdentifier, &entry))
            return {true,
                    fmt::format("signer {} is trusted for \"{}\" by {}", signer, identifier, entry->path)};
        // Only refines the refusal text: a signer listed for other identifiers is reported
        // differently from one that is not listed at all.
        bool known =
            std::any_of(store.entries().begin(), store.entries().end(), [&](const orl::TrustEntry &e) {
                return e.kind == orl::TrustEntry::Kind::Signer && e.value == *_signerKey;
            });
        if (known)
            return {false, fmt::format("signer {} is trusted, but not for \"{}\"", signer, identifier)};
        return {false, fmt::format("signer {} is not a trusted signer", signer)};
    }
    // The format applies to each byte and the separator is empty, so the bytes 0x0a and 0xff print
    // as 0aff.
    const std::string code = fmt::format("ad-hoc code {:02x}", fmt::join(_codeDigest, ""));
    if (store.isAdHocPinned(_codeDigest, _signingIdentifier, &entry))
        return {true, fmt::format("{} is pinned for \"{}\" by {}", code, identifier, entry->path)};
    return {false, fmt::format("{} is not pinned for \"{}\"", code, identifier)};
}
