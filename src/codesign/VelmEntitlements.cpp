/*
 * Wraps the entitlement dictionary of a piece of code and offers typed lookups in it.
 * entitlementsForCode takes the dictionary from a CodeIdentity and fails if there is none; the
 * lookups report a missing key as nullopt, not as an error.
 */
#include <orl/VelmEntitlements.h>

#include "codesign/CodeSigningError.h"

VelmEntitlements::VelmEntitlements(orl::PlistDictionary entitlements)
    : _entitlements(std::move(entitlements)) {}

VelmEntitlementsRef VelmEntitlements::entitlementsForCode(const CodeIdentity &code, ErrorRef *error) {
    auto entitlements = code.entitlements();
    if (!entitlements) {
        orl::codeSigningError(error, orl::kCodeSigningErrorNoEntitlements,
                              "no entitlements for code " + code.signingIdentifier());
        return nullptr;
    }
    return std::make_shared<const VelmEntitlements>(std::move(*entitlements));
}

std::optional<std::vector<std::string>>
VelmEntitlements::arrayEntitlementForKey(const std::string &key) const {
    const orl::PlistValue *value = _entitlements.find(key);
    // An empty array is a valid value and yields an empty vector, unlike a missing key.
    if (!value || !value->asArray()) return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(value->asArray()->size());
    for (const auto &element : *value->asArray()) {
        const std::string *s = element.asString();
        // One element that is not a string voids the whole result, so callers never see a
        // shortened list.
        if (!s) return std::nullopt;
        strings.push_back(*s);
    }
    return strings;
}

std::optional<bool> VelmEntitlements::boolEntitlementForKey(const std::string &key) const {
    const orl::PlistValue *value = _entitlements.find(key);
    return value ? value->asBool() : std::nullopt;
}
