// A process killed as it enters any system call of a creation with migration, or of an upgrade
// (each ending in a save), then the same command run again: the home must hold exactly the tree an
// undisturbed run leaves. The test kills at a sample of the calls (every ORL_KILL_SWEEP_STEP-th,
// about 30 points by default); `make stress` sets the step to 1 and kills at every one.
#include "support/BundleFixture.h"
#include "support/ContainerFiles.h"
#include "support/RunProcess.h"
#include "support/SyscallKiller.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace {

using orl::test::runKilledAtSyscall;
using orl::test::runProcess;
using orl::test::TempDir;
using Tree = std::map<std::string, std::string>;

constexpr const char *kAppId = "com.example.App";

// The tree below `home` with the home's own path written "~" and archive folder names (a time
// stamp and a random number) written "OldData/*", so that the trees of two homes compare.
Tree normalizedTree(const std::string &home) {
    static const std::regex archiveFolder(R"(OldData/[0-9]{8}T[0-9.+-]+-[0-9a-f]{8,})");
    Tree out;
    for (auto [path, value] : orl::test::snapshotTree(home)) {
        for (size_t at; (at = value.find(home)) != std::string::npos;)
            value.replace(at, home.size(), "~");
        out[std::regex_replace(path, archiveFolder, "OldData/*")] = value;
    }
    return out;
}

// Writes `content` to `path`, making its folders.
void writeAt(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
}

class KilledWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = orl::test::makeSignedBundle(dir.sub("App.app"));
        auto pinned = runProcess(ORLCTL_PATH, {"trust", "add", "--ad-hoc", bundle}, environment());
        ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
    }
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"XDG_CONFIG_HOME", dir.sub("config")}, {"HOME", dir.sub("config")}};
    }
    long step(long calls) const {
        if (const char *s = std::getenv("ORL_KILL_SWEEP_STEP"); s && std::atol(s) > 0) return std::atol(s);
        return calls / 30 + 1;
    }

    // Makes a home with `prepare`, runs `args` killed at every step-th system call, runs it again,
    // and compares with an undisturbed run; each kill point whose re-run fails or leaves another
    // tree is a failure.
    void sweep(const char *what, const std::function<void(const std::string &home)> &prepare,
               const std::vector<std::string> &args) {
        auto homeFor = [&](const std::string &name) {
            const std::string home = dir.mkdir(name);
            prepare(home);
            return home;
        };
        auto withHome = [&](const std::string &home) {
            std::vector<std::string> a{"--home", home};
            a.insert(a.end(), args.begin(), args.end());
            return a;
        };
        const std::string reference = homeFor(std::string(what) + "-undisturbed");
        const auto counted = runKilledAtSyscall(ORLCTL_PATH, withHome(reference), environment(), 0);
        ASSERT_EQ(counted.exitCode, 0) << what << ": the undisturbed run fails";
        const Tree expected = normalizedTree(reference);
        long points = 0, incomplete = 0;
        for (long n = 1; n <= counted.syscalls; n += step(counted.syscalls)) {
            const std::string home = homeFor(std::string(what) + "-" + std::to_string(n));
            const auto killed = runKilledAtSyscall(ORLCTL_PATH, withHome(home), environment(), n);
            if (!killed.killed) break; // this run made fewer calls
            ++points;
            const auto again = runProcess(ORLCTL_PATH, withHome(home), environment());
            const Tree tree = normalizedTree(home);
            if (again.exitCode != 0 || tree != expected) {
                ++incomplete;
                ADD_FAILURE() << what << " killed at system call " << n << ": the run again exits "
                              << again.exitCode << " (" << again.err << ") and leaves "
                              << (tree == expected ? "the same tree" : "another tree");
            }
        }
        std::printf("%s: %ld system calls, killed at %ld of them, %ld re-runs incomplete\n", what,
                    counted.syscalls, points, incomplete);
        EXPECT_GT(points, 0);
    }

    TempDir dir;
    std::string bundle;
};

void writePreferences(const std::string &home) {
    for (const char *name : {"com.example.App.plist", "com.example.App.a.plist", "com.example.App.b.plist"}) {
        writeAt(home + "/Library/Preferences/" + name, name);
    }
    writeAt(home + "/Desktop/note.txt", "desk");
}

} // namespace

TEST_F(KilledWriter, CreationWithMigrationIsCompletedByTheNextCreation) {
    sweep("create", writePreferences, {"create", "--app", bundle});
}

TEST_F(KilledWriter, UpgradeIsCompletedByTheNextUpgrade) {
    sweep("upgrade",
          [](const std::string &home) {
              const std::string container =
                  orl::test::writeContainer(home, kAppId, orl::PlistValue(orl::test::containerMetadata(0)));
              // The layout links Desktop to the user's: the folder in the way is archived.
              writeAt(container + "/Data/Desktop/inside.txt", "archived");
              writeAt(home + "/Desktop/note.txt", "desk");
          },
          {"upgrade", kAppId});
}
