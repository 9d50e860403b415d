// A writable container builds its variable table once, under its own lock, whichever thread
// evaluates first.
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>

#include "support/FakeCodeIdentity.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestMutableContainer.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Eight threads evaluate the same specification on one shared container, each with its own file
// manager, and all must get the same path.
TEST(PathSpecificationThreads, ConcurrentFirstEvaluationsAgree) {
    orl::test::TempDir tmp;
    std::string home = tmp.mkdir("home");
    orl::test::ScopedEnvironment env;
    // Differs from the container's `home`, so a path built from the process's HOME would fail the
    // comparison below.
    env.set("HOME", tmp.mkdir("process-home"));
    env.set("XDG_CONFIG_HOME", std::nullopt);
    auto owner = std::make_shared<orl::test::FakeCodeIdentity>("com.example/App", true);
    auto container =
        orl::test::TestMutableContainer::make(home, home + "/Library/Containers/com.example-App", owner);

    // Sized up front: each thread writes only its own element, so no lock is needed.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            ORLContainerFileManager fileManager(container);
            auto url = container->evaluatePathSpecification("${library}/${signingid}", fileManager);
            results[i] = url ? url->path() : "failed";
        });
    }
    for (auto &t : threads)
        t.join();
    // The slash in the signing identifier stays and yields two path levels, com.example/App,
    // unlike the com.example-App folder name above.
    for (const auto &r : results)
        EXPECT_EQ(r, home + "/Library/com.example/App");
}

} // namespace
