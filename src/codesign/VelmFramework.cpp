/*
 * Provides the entitlements class object through the component registry and caches its lookup.
 * registerComponent puts the object in the registry, entitlementsClass finds it there by name, and
 * setAbsent changes the registration and clears the cache.
 */
#include "codesign/VelmFramework.h"

#include <mutex>

namespace orl {

namespace {

const VelmFramework::EntitlementsClass &entitlementsClassObject() {
    static const VelmFramework::EntitlementsClass object;
    return object;
}

struct LookupCache {
    std::mutex mutex;
    // Kept apart from `result` because null is a valid cached answer.
    bool done = false;
    const VelmFramework::EntitlementsClass *result = nullptr;
};

LookupCache &cache() {
    static LookupCache instance;
    return instance;
}

} // namespace

VelmEntitlementsRef VelmFramework::EntitlementsClass::entitlementsForCode(const CodeIdentity &code,
                                                                          ErrorRef *error) const {
    return VelmEntitlements::entitlementsForCode(code, error);
}

const VelmFramework::EntitlementsClass *VelmFramework::entitlementsClass() {
    auto &c = cache();
    // Held during the lookup, so concurrent first callers wait for one answer. Code reached from
    // the registry must not call entitlementsClass, as this mutex is not recursive.
    std::lock_guard lock(c.mutex);
    if (!c.done) {
        const ComponentClass *found =
            ComponentRegistry::shared().classNamed(kVelmBundleIdentifier, kVelmEntitlementsClassName);
        c.result = dynamic_cast<const EntitlementsClass *>(found);
        c.done = true;
    }
    return c.result;
}

void VelmFramework::registerComponent(ComponentRegistry &registry) {
    registry.registerComponent(kVelmBundleIdentifier, {&entitlementsClassObject()});
}

void VelmFramework::setAbsent(bool absent) {
    auto &registry = ComponentRegistry::shared();
    if (absent)
        registry.unregisterComponent(kVelmBundleIdentifier);
    else
        registerComponent(registry);
    // Cleared after the registry has changed; the other way round, a concurrent lookup could cache
    // the old answer again.
    auto &c = cache();
    std::lock_guard lock(c.mutex);
    c.done = false;
    c.result = nullptr;
}

} // namespace orl
