/*
 * Static factories build container objects at different stages of initialization. Each allocates
 * an uninitialized object and then runs the full initializer, runs only the path step, assigns
 * fields directly, or leaves it untouched. Where an initializer can refuse, the object is dropped
 * and the caller gets null.
 */
#include "support/TestContainer.h"

namespace orl::test {

std::shared_ptr<TestContainer> TestContainer::withPaths(const std::optional<std::string> &homeDirectory,
                                                        const std::string &containerPath,
                                                        bool *personaVolumeFound) {
    // The constructor is private, so std::make_shared could not call it; a member can use new.
    std::shared_ptr<TestContainer> container(new TestContainer());
    if (!container->initPathFields(homeDirectory, containerPath, personaVolumeFound)) return nullptr;
    return container;
}

std::shared_ptr<TestContainer> TestContainer::withFields(std::optional<std::string> homeDirPath,
                                                         std::optional<std::string> personaVolume,
                                                         std::string containerPath) {
    std::shared_ptr<TestContainer> container(new TestContainer());
    // Nothing is checked here, so this factory has no null result.
    container->assignPathFields(std::move(homeDirPath), std::move(personaVolume), std::move(containerPath));
    return container;
}

std::shared_ptr<TestContainer> TestContainer::open(const std::optional<std::string> &homeDirectory,
                                                   const std::string &containerPath, ErrorRef *error) {
    std::shared_ptr<TestContainer> container(new TestContainer());
    if (!container->initWithHomeDirectory(homeDirectory, containerPath, error)) return nullptr;
    return container;
}

std::shared_ptr<TestContainer> TestContainer::bare() {
    return std::shared_ptr<TestContainer>(new TestContainer());
}

} // namespace orl::test
