/*
 * Keeps a two-level table, from bundle identifier to class name to class object, and holds one
 * mutex whenever an operation touches it. The first call of shared() builds the registry and fills
 * it before a caller can see it. Lookups hand out raw pointers to objects that the registry does
 * not own.
 */
#include "codesign/ComponentRegistry.h"

#include "codesign/VelmFramework.h"

namespace orl {

ComponentClass::~ComponentClass() = default;

ComponentRegistry &ComponentRegistry::shared() {
    static ComponentRegistry *registry = [] {
        auto *made = new ComponentRegistry(); // never destroyed: lookups may run during exit
        // Works on the new object directly: calling shared() again inside its own static
        // initializer would be undefined behavior.
        VelmFramework::registerComponent(*made);
        return made;
    }();
    return *registry;
}

void ComponentRegistry::registerComponent(const std::string &bundleIdentifier,
                                          const std::vector<const ComponentClass *> &classes) {
    std::map<std::string, const ComponentClass *> table;
    for (const auto *cls : classes)
        if (cls) table[cls->className()] = cls;
    std::lock_guard lock(_mutex);
    // Replaces the earlier table whole, so classes left out of the new list are gone.
    _components[bundleIdentifier] = std::move(table);
}

bool ComponentRegistry::unregisterComponent(const std::string &bundleIdentifier) {
    std::lock_guard lock(_mutex);
    return _components.erase(bundleIdentifier) > 0;
}

bool ComponentRegistry::hasComponent(const std::string &bundleIdentifier) const {
    std::lock_guard lock(_mutex);
    return _components.count(bundleIdentifier) > 0;
}

const ComponentClass *ComponentRegistry::classNamed(const std::string &bundleIdentifier,
                                                    const std::string &className) const {
    std::lock_guard lock(_mutex);
    auto component = _components.find(bundleIdentifier);
    if (component == _components.end()) return nullptr;
    auto cls = component->second.find(className);
    return cls == component->second.end() ? nullptr : cls->second;
}

} // namespace orl
