/*
 * Builds code requirements that pair a signing identifier with 32 bytes, either a signer's public
 * key or a code digest, and converts them to and from bytes. The layout is a version byte, a kind
 * byte, the identifier's length in two bytes with the high one first, the identifier, and the
 * 32-byte value. data writes this layout and fromData accepts no other, so a change to one needs
 * the same change in the other.
 */
#include <orl/BundleRequirement.h>
#include <orl/SigningKey.h>

#include "codesign/CodeSigningError.h"
#include "codesign/Hex.h"

#include <cstring>
#include <fmt/format.h>

namespace {

// Both factories call this before they construct anything. fromData makes its own checks, because
// there a bad identifier counts as malformed data rather than as an invalid argument.
bool checkIdentifier(const std::string &identifier, ErrorRef *error) {
    if (identifier.empty())
        return orl::codeSigningError(error, orl::kCodeSigningErrorInvalidArgument,
                                     "signing identifier is empty");
    if (identifier.size() > orl::BundleRequirement::kMaxIdentifierLength)
        return orl::codeSigningError(error, orl::kCodeSigningErrorInvalidArgument,
                                     fmt::format("signing identifier is longer than {} bytes",
                                                 orl::BundleRequirement::kMaxIdentifierLength));
    if (identifier.find('\0') != std::string::npos)
        return orl::codeSigningError(error, orl::kCodeSigningErrorInvalidArgument,
                                     "signing identifier holds a NUL byte");
    return true;
}

// Escapes quotes, backslashes and control bytes so that the end of the identifier stays clear in a
// description: a"b becomes "a\"b", and a newline becomes \x0a.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    // unsigned char matters: as signed values, bytes from 0x80 up would be negative, fall below
    // 0x20 and be escaped, while here UTF-8 text passes unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

// Checks nothing; the callers here validate first. The kind alone tells whether the 32 bytes are a
// key or a digest.
orl::BundleRequirement::BundleRequirement(Kind kind, std::string identifier,
                                          const std::array<uint8_t, 32> &value)
    : _kind(kind), _identifier(std::move(identifier)), _value(value) {}

orl::BundleRequirementRef orl::BundleRequirement::requirementForSigner(const std::string &identifier,
                                                                       const orl::SignerPublicKey &key,
                                                                       ErrorRef *error) {
    if (!checkIdentifier(identifier, error)) return nullptr;
    return orl::BundleRequirementRef(new orl::BundleRequirement(Kind::SignerKey, identifier, key));
}

orl::BundleRequirementRef orl::BundleRequirement::requirementForCodeDigest(const std::string &identifier,
                                                                           const orl::Digest256 &digest,
                                                                           ErrorRef *error) {
    if (!checkIdentifier(identifier, error)) return nullptr;
    return orl::BundleRequirementRef(new orl::BundleRequirement(Kind::CodeDigest, identifier, digest));
}

orl::BundleRequirementRef orl::BundleRequirement::fromData(const uint8_t *bytes, size_t length,
                                                           ErrorRef *error) {
    auto malformed = [&](const std::string &why) {
        orl::codeSigningError(error, orl::kCodeSigningErrorRequirementMalformed,
                              "malformed code requirement: " + why);
        return nullptr;
    };
    if (!bytes && length) return malformed("no data");
    if (length < 4) return malformed("too short");
    if (bytes[0] != kDataVersion) return malformed(fmt::format("unknown version {}", bytes[0]));
    if (bytes[1] != static_cast<uint8_t>(Kind::SignerKey) &&
        bytes[1] != static_cast<uint8_t>(Kind::CodeDigest))
        return malformed(fmt::format("unknown kind {}", bytes[1]));
    // For example, bytes 0x01 and 0x2C give 256 + 44 = 300.
    size_t n = (size_t(bytes[2]) << 8) | bytes[3];
    if (n == 0) return malformed("empty identifier");
    // Demands the exact size, so both a shortened and a lengthened input fail: the identifier
    // "app" needs 4 + 3 + 32 = 39 bytes. The copies below rely on this check.
    if (length != 4 + n + 32) return malformed("length does not match its contents");
    std::string identifier(reinterpret_cast<const char *>(bytes + 4), n);
    if (identifier.find('\0') != std::string::npos) return malformed("identifier holds a NUL byte");
    std::array<uint8_t, 32> value;
    std::memcpy(value.data(), bytes + 4 + n, value.size());
    return orl::BundleRequirementRef(
        new orl::BundleRequirement(static_cast<Kind>(bytes[1]), std::move(identifier), value));
}

std::vector<uint8_t> orl::BundleRequirement::data() const {
    std::vector<uint8_t> out;
    out.reserve(4 + _identifier.size() + _value.size());
    out.push_back(kDataVersion);
    out.push_back(static_cast<uint8_t>(_kind));
    // The counterpart of the length decoding in fromData. Two bytes hold at most 65535, so the
    // identifier's length has to stay within that.
    out.push_back(static_cast<uint8_t>(_identifier.size() >> 8));
    out.push_back(static_cast<uint8_t>(_identifier.size()));
    out.insert(out.end(), _identifier.begin(), _identifier.end());
    out.insert(out.end(), _value.begin(), _value.end());
    return out;
}

std::string orl::BundleRequirement::description() const {
    if (_kind == Kind::SignerKey)
        return "identifier " + quoted(_identifier) + " and signer key " +
               orl::SigningKey::fingerprint(_value);
    return "identifier " + quoted(_identifier) + " and code digest " +
           orl::hex::encode(_value.data(), _value.size());
}

// An empty vector may have a null data pointer; fromData lets that pass together with length 0 and
// then refuses the input as too short.
CodeRequirementRef CodeRequirement::requirementWithData(const std::vector<uint8_t> &data, ErrorRef *error) {
    return orl::BundleRequirement::fromData(data.data(), data.size(), error);
}
