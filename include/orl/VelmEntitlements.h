// VelmEntitlements: the entitlements of an application, as the sibling sandbox library gives them.
//
// The entitlements come from the code identity's signature (CodeIdentity::entitlements). The
// library reaches this class through the component registry's lookup of the sandbox library;
// embedders may call it directly.
//
// Thread-safety: immutable once made; may be shared between threads.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/PropertyList.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class VelmEntitlements;
// Entitlements are immutable and shared.
using VelmEntitlementsRef = std::shared_ptr<const VelmEntitlements>;

class ORL_EXPORT VelmEntitlements {
  public:
    // The entitlements of `code`. Absent with kCodeSigningErrorNoEntitlements (code-signing
    // domain) when the identity has none to give.
    static VelmEntitlementsRef entitlementsForCode(const CodeIdentity &code, ErrorRef *error = nullptr);

    // The entitlements of a dictionary (key: entitlement name).
    explicit VelmEntitlements(orl::PlistDictionary entitlements);

    // The entitlement `key` as an array of strings; absent when it is missing, not an array, or
    // holds anything but strings.
    std::optional<std::vector<std::string>> arrayEntitlementForKey(const std::string &key) const;
    // The entitlement `key` as a boolean; absent when it is missing or not a boolean.
    std::optional<bool> boolEntitlementForKey(const std::string &key) const;
    // Every entitlement.
    const orl::PlistDictionary &dictionary() const { return _entitlements; }

  private:
    orl::PlistDictionary _entitlements;
};
