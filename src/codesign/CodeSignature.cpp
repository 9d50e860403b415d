/*
 * Converts a bundle's signature record to and from a property list and builds the exact bytes that
 * are signed. Those bytes are the payload header, the identifier, the entitlements in a canonical
 * encoding and the content digest; codeDigest and verify start from them, as signing does. A
 * change to the encoding therefore changes code digests and makes existing signatures fail.
 */
#include "codesign/CodeSignature.h"

#include "codesign/CodeSigningError.h"
#include "codesign/Sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace orl {

namespace {

// High byte first whatever the machine: 258 gives 00 00 01 02.
void putU32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

void putU64(std::vector<uint8_t> &out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// The length in front keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" would
// otherwise give the same bytes.
void putBytes(std::vector<uint8_t> &out, const void *bytes, size_t length) {
    putU32(out, static_cast<uint32_t>(length));
    const auto *p = static_cast<const uint8_t *>(bytes);
    out.insert(out.end(), p, p + length);
}

// Absent when the key is missing or when its value is not exactly N bytes of data; present tells
// the two apart, so a caller can accept the first and refuse the second.
template <size_t N>
std::optional<std::array<uint8_t, N>> fixedData(const PlistDictionary &dict, const char *key, bool *present) {
    const PlistValue *value = dict.find(key);
    *present = value != nullptr;
    if (!value) return std::nullopt;
    const PlistData *data = value->asData();
    if (!data || data->size() != N) return std::nullopt;
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), data->data(), N);
    return out;
}

} // namespace

// Writes a type tag, then the content, recursing into containers. A dictionary holding "a" = true
// becomes D, the count 00 00 00 01, the key length 00 00 00 01, a, B and 01: 12 bytes in all.
void CodeSignature::encodeCanonical(const PlistValue &value, std::vector<uint8_t> &out) {
    switch (value.type()) {
    case PlistType::Dictionary: {
        const PlistDictionary &dict = *value.asDictionary();
        std::vector<const PlistDictionary::Entry *> entries;
        entries.reserve(dict.size());
        for (const auto &entry : dict)
            entries.push_back(&entry);
        // Sorting by key makes the bytes independent of the order in which the dictionary stores
        // its entries.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto *a, const auto *b) { return a->first < b->first; });
        out.push_back('D');
        putU32(out, static_cast<uint32_t>(entries.size()));
        for (const auto *entry : entries) {
            putBytes(out, entry->first.data(), entry->first.size());
            encodeCanonical(entry->second, out);
        }
        break;
    }
    case PlistType::Array: {
        const PlistArray &array = *value.asArray();
        out.push_back('A');
        putU32(out, static_cast<uint32_t>(array.size()));
        for (const auto &element : array)
            encodeCanonical(element, out);
        break;
    }
    case PlistType::String:
        out.push_back('S');
        putBytes(out, value.asString()->data(), value.asString()->size());
        break;
    case PlistType::Data:
        out.push_back('X');
        putBytes(out, value.asData()->data(), value.asData()->size());
        break;
    case PlistType::Integer:
        out.push_back('I');
        putU64(out, *value.asUnsigned());
        break;
    case PlistType::Real:
        out.push_back('R');
        // The bit pattern is encoded, so nothing is rounded; 0.0 and -0.0 differ here, and the tag
        // keeps the real 1.0 apart from the integer 1.
        putU64(out, std::bit_cast<uint64_t>(*value.asReal()));
        break;
    case PlistType::Date:
        out.push_back('T');
        putU64(out, std::bit_cast<uint64_t>(value.asDate()->secondsSinceReferenceDate));
        break;
    case PlistType::Boolean:
        out.push_back('B');
        out.push_back(*value.asBool() ? 1 : 0);
        break;
    }
}

std::optional<CodeSignature> CodeSignature::fromPlist(const PlistValue &value, const std::string &path,
                                                      ErrorRef *error) {
    auto malformed = [&](const std::string &why) {
        codeSigningError(error, kCodeSigningErrorSignatureMalformed,
                         fmt::format("malformed signature {}: {}", path, why), path);
        return std::nullopt;
    };
    const PlistDictionary *dict = value.asDictionary();
    if (!dict) return malformed(fmt::format("a {} where a dictionary belongs", value.typeName()));

    CodeSignature signature;
    const PlistValue *identifier = dict->find("Identifier");
    if (!identifier || !identifier->asString()) return malformed("\"Identifier\" is missing or not a string");
    signature.identifier = *identifier->asString();
    if (signature.identifier.empty() || signature.identifier.size() > 0xFFFF ||
        signature.identifier.find('\0') != std::string::npos)
        return malformed("\"Identifier\" is empty, too long or holds a NUL byte");

    if (const PlistValue *entitlements = dict->find("Entitlements")) {
        if (!entitlements->asDictionary()) return malformed("\"Entitlements\" is not a dictionary");
        signature.entitlements = *entitlements->asDictionary();
    }

    bool present = false;
    auto digest = fixedData<32>(*dict, "Digest", &present);
    if (!digest) return malformed("\"Digest\" is missing or not 32 bytes of data");
    signature.contentDigest = *digest;

    signature.signerKey = fixedData<32>(*dict, "SignerKey", &present);
    if (present && !signature.signerKey) return malformed("\"SignerKey\" is not 32 bytes of data");
    // The next call overwrites present, so its value for SignerKey is saved for the comparison
    // below.
    bool keyPresent = present;
    signature.signature = fixedData<64>(*dict, "Signature", &present);
    if (present && !signature.signature) return malformed("\"Signature\" is not 64 bytes of data");
    // Having neither field is the ad hoc case; one alone could not be verified.
    if (keyPresent != present) return malformed("\"SignerKey\" and \"Signature\" must come together");
    return signature;
}

PlistValue CodeSignature::toPlist() const {
    PlistDictionary dict;
    dict.set("Identifier", PlistValue(identifier));
    dict.set("Entitlements", PlistValue(entitlements));
    dict.set("Digest", PlistValue(PlistData(contentDigest.begin(), contentDigest.end())));
    // Half a pair is left out altogether, because fromPlist would refuse it.
    if (signerKey && signature) {
        dict.set("SignerKey", PlistValue(PlistData(signerKey->begin(), signerKey->end())));
        dict.set("Signature", PlistValue(PlistData(signature->begin(), signature->end())));
    }
    return PlistValue(std::move(dict));
}

// The digest needs no length in front, as it has a fixed size and comes last. Neither the key nor
// the signature is included, so codeDigest is the same whoever signs.
std::vector<uint8_t> CodeSignature::signedPayload() const {
    std::vector<uint8_t> out(kPayloadHeader, kPayloadHeader + std::strlen(kPayloadHeader));
    putBytes(out, identifier.data(), identifier.size());
    std::vector<uint8_t> encoded;
    encodeCanonical(PlistValue(entitlements), encoded);
    putBytes(out, encoded.data(), encoded.size());
    out.insert(out.end(), contentDigest.begin(), contentDigest.end());
    return out;
}

std::optional<Digest256> CodeSignature::codeDigest() const {
    std::vector<uint8_t> payload = signedPayload();
    return Sha256::of(payload.data(), payload.size());
}

// True means that the signature fits the stored key and payload. It does not say whose key it is
// or that contentDigest matches the files.
bool CodeSignature::verify() const {
    if (!signerKey || !signature) return false;
    return SigningKey::verify(*signerKey, signedPayload(), *signature);
}

} // namespace orl
