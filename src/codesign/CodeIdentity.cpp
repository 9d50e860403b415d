/*
 * Supplies the parts of code identities and requirements that do not depend on a concrete kind:
 * defaults for code without a signature, and validation, equality and hashing of requirements.
 */
#include <orl/CodeIdentity.h>
#include <orl/SignerTrustStore.h>

#include <functional>
#include <string_view>

namespace orl {
const char *const kCodeSigningErrorDomain = "com.tevik.codesigning";
const char *const kAppSandboxEntitlement = "com.tevik.security.app-sandbox";
} // namespace orl

CodeIdentity::~CodeIdentity() = default;
CodeRequirement::~CodeRequirement() = default;

std::optional<orl::PlistDictionary> CodeIdentity::entitlements() const {
    return std::nullopt;
}

orl::SignerTrust CodeIdentity::signerTrust(const orl::SignerTrustStore &) const {
    return {false, "the code has no signature that a trust store can vouch for"};
}

bool CodeRequirement::validate(const CodeIdentity &code, uint32_t flags) const {
    // A nonzero flag fails rather than being ignored, so a caller does not mistake a skipped check
    // for a passed one.
    if (flags != 0) return false;
    return code.satisfiesRequirement(*this);
}

bool CodeRequirement::operator==(const CodeRequirement &other) const {
    return data() == other.data();
}

// Hashes the same bytes that operator== compares, so equal requirements have equal hashes.
size_t CodeRequirement::hash() const {
    auto bytes = data();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}
