// The schema's file monitor: reloads without any call from outside. These run on the shared work
// pool, so they also run under ThreadSanitizer.
#include <orl/Log.h>
#include <orl/ORLContainerSchema.h>

#include "support/SchemaFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 30s; // running out is a failure, not a slow machine

// Polls `condition` until it holds or the timeout runs out.
bool eventually(const std::function<bool()> &condition) {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ContainerSchemaMonitor : public ::testing::Test {
  protected:
    orl::test::TempDir dir;
    orl::test::ScopedResourceDirectory resources{dir.path()};
    std::string file = dir.sub("Watched.plist");

    std::shared_ptr<ORLContainerSchema> load(size_t steps) {
        orl::test::writePlistFile(file, orl::test::schemaWithSteps(steps));
        return ORLContainerSchema::initWithSchema("Watched");
    }
};

TEST_F(ContainerSchemaMonitor, RewrittenFileIsReloaded) {
    auto schema = load(3);
    ASSERT_EQ(schema->currentVersion(), 3u);
    orl::test::writePlistFile(file, orl::test::schemaWithSteps(4));
    EXPECT_TRUE(eventually([&] { return schema->currentVersion() == 4; })) << schema->currentVersion();
    // The reload watches the file again: a second change is seen too.
    orl::test::writePlistFile(file, orl::test::schemaWithSteps(2), orl::PlistFormat::Binary);
    EXPECT_TRUE(eventually([&] { return schema->currentVersion() == 2; })) << schema->currentVersion();
}

TEST_F(ContainerSchemaMonitor, FileReplacedByRenameIsReloadedAndWatched) {
    auto schema = load(1);
    orl::test::replacePlistFile(file, orl::test::schemaWithSteps(5));
    EXPECT_TRUE(eventually([&] { return schema->currentVersion() == 5; })) << schema->currentVersion();
    // Now the new file is the one watched.
    orl::test::writePlistFile(file, orl::test::schemaWithSteps(6));
    EXPECT_TRUE(eventually([&] { return schema->currentVersion() == 6; })) << schema->currentVersion();
}

TEST_F(ContainerSchemaMonitor, InvalidRewriteKeepsTheSchema) {
    auto schema = load(3);
    orl::log::ScopedCapture capture;
    const std::string failed = "Schema " + file + " not reloaded: ";
    orl::test::writeTextFile(file, "<plist><array><string>no script</string></array></plist>");
    ASSERT_TRUE(eventually([&] { return capture.sink().containsFragment(failed); }));
    EXPECT_EQ(schema->currentVersion(), 3u);
    // The failed reload left the old monitor in place: a valid rewrite is still seen.
    orl::test::writePlistFile(file, orl::test::schemaWithSteps(4));
    EXPECT_TRUE(eventually([&] { return schema->currentVersion() == 4; })) << schema->currentVersion();
}

TEST_F(ContainerSchemaMonitor, DeletedFileKeepsTheVersion) {
    auto schema = load(3);
    orl::log::ScopedCapture capture;
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_TRUE(
        eventually([&] { return capture.sink().containsFragment("Schema " + file + " not reloaded: "); }));
    EXPECT_EQ(schema->currentVersion(), 3u);
}

TEST_F(ContainerSchemaMonitor, ReadersSeeOneConsistentSchemaWhileItChanges) {
    auto schema = load(2);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i)
            orl::test::replacePlistFile(file, orl::test::schemaWithSteps(2 + i % 2));
        done = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done) {
                schema->reloadAndReturnError(); // races with the monitor's reloads
                schema->withEntries([&](const orl::PlistArray &steps) {
                    // Under the lock the entries and the version belong to one load.
                    EXPECT_EQ(steps.size(), schema->currentVersion());
                    EXPECT_TRUE(steps.size() == 2 || steps.size() == 3) << steps.size();
                });
            }
        });
    writer.join();
    for (auto &t : readers)
        t.join();
    ASSERT_TRUE(schema->reloadAndReturnError());
    EXPECT_EQ(schema->currentVersion(), 3u); // the last file written
}

TEST_F(ContainerSchemaMonitor, PrivateSchemaIsDestroyedWhileWatched) {
    auto schema = load(1);
    std::weak_ptr<ORLContainerSchema> weak = schema;
    schema.reset();
    // The monitor does not keep it alive (a reload it is running holds it only meanwhile), and a
    // change after its end reloads nothing.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    orl::test::writePlistFile(file, orl::test::schemaWithSteps(2));
}

} // namespace
