// VelmFramework: the sibling sandbox library "com.tevik.Velm" as a component of the in-process
// registry, and the once-per-process lookup of its entitlements class "VelmEntitlements".
//
// Callers (the container's preference-migration test) call entitlementsClass() and, when it is
// null, fail with their own "cannot locate VelmEntitlements class in Velm framework" error.
//
// Thread-safety: every function may be called from any thread. The lookup runs once; later calls
// return the cached result, found or not, until a test resets it.
#pragma once

#include "codesign/ComponentRegistry.h"

#include <orl/CodeIdentity.h>
#include <orl/HostError.h>
#include <orl/VelmEntitlements.h>

namespace orl {

namespace test {
class TestSwitches;
} // namespace test

inline constexpr const char *kVelmBundleIdentifier = "com.tevik.Velm";
inline constexpr const char *kVelmEntitlementsClassName = "VelmEntitlements";

class VelmFramework {
  public:
    // The class object "VelmEntitlements" that the component provides.
    class EntitlementsClass : public ComponentClass {
      public:
        const char *className() const override { return kVelmEntitlementsClassName; }
        // VelmEntitlements::entitlementsForCode.
        VelmEntitlementsRef entitlementsForCode(const CodeIdentity &code, ErrorRef *error = nullptr) const;
    };

    // The component kVelmBundleIdentifier, then its class kVelmEntitlementsClassName, looked up
    // once per process. Null when either is missing; that result is cached too.
    static const EntitlementsClass *entitlementsClass();

    // Registers the component with its classes; the registry calls this when it is first made.
    static void registerComponent(ComponentRegistry &registry);

  private:
    // With `absent` the component is removed from the registry, without it it is registered
    // again; either way the cached lookup is forgotten, so the next entitlementsClass() looks
    // again. Only the tests' switch board (tests/support/TestSwitches.h) calls it.
    static void setAbsent(bool absent);
    friend class test::TestSwitches;
};

} // namespace orl
