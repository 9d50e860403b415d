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
      _codeDigest(fields.codeDigest), _signerKey(fields.signerKey),
      _validation(std::move(fields.validation)) {}

namespace {

constexpr const char *kBundlePlistPath = "Contents/Bundle.plist";

} // namespace

StaticCodeIdentityRef StaticCodeIdentity::createValidatedWithURL(const orl::URL &bundle, ErrorRef *error) {
    if (!bundle.isFileURL()) {
        orl::codeSigningError(error, orl::kCodeSigningErrorBundleNotFound,
                              "an application bundle must be a file URL: " + bundle.absoluteString());
        return nullptr;
    }
    const std::string &path = bundle.path();
    auto reader = orl::BundleReader::open(path, error);
    if (!reader) return nullptr;
    auto signature = reader->readSignature(error);
    if (!signature) return nullptr;
    if (signature->signerKey && !signature->verify()) {
        orl::codeSigningError(error, orl::kCodeSigningErrorSignatureInvalid,
                              "the signature of " + path + " does not verify with its signer key",
                              path + "/Contents/Signature.plist");
        return nullptr;
    }
    auto codeDigest = signature->codeDigest();
    if (!codeDigest) {
        orl::codeSigningError(error, orl::kCodeSigningErrorCryptoUnavailable,
                              "libcrypto cannot compute SHA-256");
        return nullptr;
    }

    // One walk from the root descriptor hashes every file and keeps the two that are parsed.
    std::vector<orl::CapturedBundleFile> captures(2);
    captures[0].path = kBundlePlistPath;
    captures[0].limit = orl::BundleReader::kMaxPlistSize;
    captures[1].path = kMigrationManifestPath;
    captures[1].limit = orl::kPlistMaxInputSize;
    auto validation = std::make_shared<Validation>();
    ErrorRef walkError;
    auto digest = orl::BundleDigest::compute(reader->rootDescriptor(), path, &walkError, &captures);

    std::optional<orl::BundleReader::BundleInfo> info;
    if (digest) {
        const auto &plist = captures[0];
        if (plist.state != orl::CapturedBundleFile::State::File) {
            orl::codeSigningError(
                error, orl::kCodeSigningErrorBundleMalformed,
                fmt::format("invalid application bundle {}: Contents/Bundle.plist is {}", path,
                            plist.state == orl::CapturedBundleFile::State::Absent     ? "missing"
                            : plist.state == orl::CapturedBundleFile::State::TooLarge ? "too large"
                                                                                      : "not a regular file"),
                path + "/" + kBundlePlistPath);
            return nullptr;
        }
        info = orl::BundleReader::bundleInfoFromData(plist.bytes, path, error);
        if (!info) return nullptr;
        if (*digest != signature->contentDigest)
            orl::codeSigningError(&validation->error, orl::kCodeSigningErrorContentsModified,
                                  "the contents of " + path + " do not match its signature", path);
        auto &manifest = validation->manifest;
        switch (captures[1].state) {
        case orl::CapturedBundleFile::State::Absent:
            manifest.state = ValidatedManifest::State::Absent;
            break;
        case orl::CapturedBundleFile::State::File:
            manifest.state = ValidatedManifest::State::File;
            manifest.bytes = std::move(captures[1].bytes);
            break;
        case orl::CapturedBundleFile::State::NotAFile:
            manifest.state = ValidatedManifest::State::Unusable;
            manifest.problem = fmt::format("{} is not a regular file inside the bundle (a symbolic link, "
                                           "or reached through one)",
                                           kMigrationManifestPath);
            break;
        case orl::CapturedBundleFile::State::TooLarge:
            manifest.state = ValidatedManifest::State::Unusable;
            manifest.problem =
                fmt::format("{} is larger than {} bytes", kMigrationManifestPath, orl::kPlistMaxInputSize);
            break;
        }
    } else {
        // The walk stopped: the identity is still read, but its validity stays what stopped it.
        info = reader->readBundleInfo(error);
        if (!info) return nullptr;
        validation->error = walkError;
    }
    Fields fields{bundle,
                  std::move(info->bundleIdentifier),
                  std::move(info->executable),
                  signature->identifier,
                  signature->entitlements,
                  signature->contentDigest,
                  *codeDigest,
                  signature->signerKey,
                  std::move(validation)};
    return std::make_shared<const StaticCodeIdentity>(ConstructionToken(), std::move(fields));
}

ErrorRef StaticCodeIdentity::validationError() const {
    return _validation ? _validation->error : nullptr;
}

const StaticCodeIdentity::ValidatedManifest *StaticCodeIdentity::validatedManifest() const {
    return _validation ? &_validation->manifest : nullptr;
}

bool StaticCodeIdentity::describesSameCode(const StaticCodeIdentity &other) const {
    return _codeDigest == other._codeDigest && _signerKey == other._signerKey &&
           _bundleIdentifier == other._bundleIdentifier && _executable == other._executable &&
           _location.path() == other._location.path();
}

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
    Fields fields{bundle,
                  std::move(info->bundleIdentifier),
                  std::move(info->executable),
                  signature->identifier,
                  signature->entitlements,
                  signature->contentDigest,
                  *codeDigest,
                  signature->signerKey,
                  nullptr};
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

bool StaticCodeIdentity::checkValidity(ErrorRef *error) const {
    if (_validation) {
        if (!_validation->error) return true;
        orl::storeError(error, _validation->error);
        return false;
    }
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

namespace {

// Text from the bundle, fit for one line: control characters, quotes and backslashes escaped.
std::string escaped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

} // namespace

orl::SignerTrust StaticCodeIdentity::signerTrust(const orl::SignerTrustStore &store) const {
    const std::string identifier = escaped(_signingIdentifier);
    const orl::TrustEntry *entry = nullptr;
    orl::SignerTrust trust;
    if (_signerKey) {
        const std::string signer = orl::SigningKey::fingerprint(*_signerKey);
        if (store.isSignerTrusted(*_signerKey, _signingIdentifier, &entry)) {
            trust = {true,
                     fmt::format("signer {} is trusted for \"{}\" by {}", signer, identifier, entry->path)};
        } else {
            bool known =
                std::any_of(store.entries().begin(), store.entries().end(), [&](const orl::TrustEntry &e) {
                    return e.kind == orl::TrustEntry::Kind::Signer && e.value == *_signerKey;
                });
            if (known)
                return {false, fmt::format("signer {} is trusted, but not for \"{}\"", signer, identifier)};
            return {false, fmt::format("signer {} is not a trusted signer", signer)};
        }
    } else {
        const std::string code = fmt::format("ad-hoc code {:02x}", fmt::join(_codeDigest, ""));
        if (!store.isAdHocPinned(_codeDigest, _signingIdentifier, &entry))
            return {false, fmt::format("{} is not pinned for \"{}\"", code, identifier)};
        trust = {true, fmt::format("{} is pinned for \"{}\" by {}", code, identifier, entry->path)};
    }
    // The bundle identifier names the user's preference and autosave files: it must be one the
    // same entry vouches for (an ad-hoc pin names one identifier only).
    trust.bundleIdentifierTrusted =
        _bundleIdentifier == _signingIdentifier ||
        (entry->kind == orl::TrustEntry::Kind::Signer &&
         std::any_of(entry->identifiers.begin(), entry->identifiers.end(), [&](const std::string &pattern) {
             return orl::SignerTrustStore::patternMatches(pattern, _bundleIdentifier);
         }));
    if (!trust.bundleIdentifierTrusted)
        trust.bundleIdentifierReason = fmt::format(
            "the bundle identifier \"{}\" is not one {} is trusted for (signing identifier \"{}\")",
            escaped(_bundleIdentifier), entry->path, identifier);
    return trust;
}
