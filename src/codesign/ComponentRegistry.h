// ComponentRegistry: the in-process stand-in for the platform's bundle and class lookup. Each
// component of the library that others look up by name (the sandbox library "com.tevik.Velm",
// say) registers here under its bundle identifier with the classes it provides; callers find a
// component by identifier, then a class of it by name.
//
// The components built into the library register themselves when the registry is first used.
// Tests can remove a component and put it back (see VelmFramework's test hook).
//
// Thread-safety: every operation may be called from any thread; a mutex guards the table.
// Class objects must live for the whole process (they are static objects of their components).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orl {

// A class that a component provides; components derive their class objects from it.
class ComponentClass {
  public:
    virtual ~ComponentClass();
    virtual const char *className() const = 0;
};

class ComponentRegistry {
  public:
    static ComponentRegistry &shared();

    // Registers (or replaces) the component `bundleIdentifier` with `classes`.
    void registerComponent(const std::string &bundleIdentifier,
                           const std::vector<const ComponentClass *> &classes);
    // Removes the component; false when it was not registered.
    bool unregisterComponent(const std::string &bundleIdentifier);
    bool hasComponent(const std::string &bundleIdentifier) const;
    // The class `className` of the component `bundleIdentifier`; null when either is missing.
    const ComponentClass *classNamed(const std::string &bundleIdentifier, const std::string &className) const;

  private:
    ComponentRegistry() = default;
    mutable std::mutex _mutex;
    std::map<std::string, std::map<std::string, const ComponentClass *>> _components;
};

} // namespace orl
