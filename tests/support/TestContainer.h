// A test-only container that exposes ORLContainer's protected path initializers, its designated
// initializer and its loaders, so that tests can make container objects without metadata on disk
// and open containers at a path of their choosing.
#pragma once

#include <orl/ORLContainer.h>

#include <memory>
#include <optional>
#include <string>

namespace orl::test {

class TestContainer : public ORLContainer {
  public:
    // Runs the read side's path initialization (real paths resolved, persona volume queried).
    // Null when the initializer refuses the container path.
    static std::shared_ptr<TestContainer> withPaths(const std::optional<std::string> &homeDirectory,
                                                    const std::string &containerPath,
                                                    bool *personaVolumeFound = nullptr);
    // Sets the path fields as given, resolving nothing.
    static std::shared_ptr<TestContainer> withFields(std::optional<std::string> homeDirPath,
                                                     std::optional<std::string> personaVolume,
                                                     std::string containerPath);

    // Runs the designated initializer (initWithHomeDirectory(home, containerPath, error)).
    static std::shared_ptr<TestContainer> open(const std::optional<std::string> &homeDirectory,
                                               const std::string &containerPath, ErrorRef *error = nullptr);
    // An object whose initializer has not run: no paths, no metadata.
    static std::shared_ptr<TestContainer> bare();

    using ORLContainer::tryLoadOldContainer;
    using ORLContainer::tryLoadVersionedContainer;

  private:
    TestContainer() = default;
};

} // namespace orl::test
