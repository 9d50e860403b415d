// A writable container under a fresh home in the temporary directory ($ORL_BENCH_DIR when set),
// for the benchmarks of actions and scripts. The home and everything in it are removed when the
// object goes.
#pragma once

#include <orl/HostFileManager.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/PropertyList.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace orl::bench {

// Builds a complete container on disk in its constructor, then opens it through the library, so a
// benchmark can start work at once. The data directory is made first because its parents must
// exist before Container.plist can be created beside it. A failed step throws. Copying is deleted
// because two objects would share one root, and the first destroyed would remove it under the
// other.
class BenchContainer {
  public:
    BenchContainer() {
        const char *base = std::getenv("ORL_BENCH_DIR");
        // An empty ORL_BENCH_DIR counts as unset. mkdtemp replaces the six X characters in place,
        // so the string must be writable and root is taken from it only afterwards.
        std::string templ =
            std::string(base && *base ? base : HostTemporaryDirectory().c_str()) + "/orl-bench-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        home = root + "/home";
        containerPath = home + "/Library/Containers/com.example.Bench";
        data = containerPath + "/Data";
        auto fm = HostFileManager::defaultManager();
        if (!fm->createDirectory(data, true, std::nullopt)) throw std::runtime_error("cannot make " + data);
        PlistValue metadata(
            PlistDictionary{{"Version", PlistValue(int64_t(0))}, {"Identity", PlistValue(PlistArray{})}});
        auto bytes = PropertyList::toData(metadata, PlistFormat::XML);
        if (!bytes) throw std::runtime_error("cannot write the metadata");
        int fd = open((containerPath + "/Container.plist").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0600);
        // A short write counts as a failure too, so the container is never opened on truncated
        // metadata.
        if (fd < 0 || write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()))
            throw std::runtime_error("cannot write Container.plist");
        close(fd);
        ErrorRef error;
        container = ORLMutableContainer::containerAtPath(home, containerPath, nullptr, &error);
        if (!container)
            throw std::runtime_error("cannot open the container: " + (error ? error->summary() : ""));
        fileManager = std::make_shared<ORLContainerFileManager>(container);
    }
    ~BenchContainer() { HostFileManager::defaultManager()->removeItem(root); }
    BenchContainer(const BenchContainer &) = delete;
    BenchContainer &operator=(const BenchContainer &) = delete;

    // Each path extends the one before: root /tmp/orl-bench-a1B2c3 gives home
    // /tmp/orl-bench-a1B2c3/home.
    std::string root, home, containerPath, data;
    std::shared_ptr<ORLMutableContainer> container;
    std::shared_ptr<ORLContainerFileManager> fileManager;
};

} // namespace orl::bench
