// Several orlctl processes writing one container at the same instant: creations all succeed and
// exactly one migrates, upgrades lose nothing, and two archivings one after the other keep both
// archived versions. A few rounds here; `make stress` runs 40 rounds of 2, 4 and 8 processes
// (ORL_CONCURRENCY_ROUNDS) and 100 pairs of unlinks.
#include "support/BundleFixture.h"
#include "support/ContainerFiles.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

namespace {

using orl::test::ProcessResult;
using orl::test::runProcess;
using orl::test::TempDir;
namespace fs = std::filesystem;

// Runs the real orlctl binary as child processes against homes in a temporary directory, then
// judges the outcome from exit codes, output text and the files left on disk. The fixture first
// pins a signed bundle, which the creation test then passes to its processes. Two tests use a
// latch to release 2, 4 and then 8 processes together, with a new home each round; the last runs
// its commands strictly in sequence in one home. Files carry recognisable contents, so a recursive
// search by name shows whether one was lost, duplicated or altered.
constexpr const char *kAppId = "com.example.App";

// An unset, non-numeric, zero or negative variable gives the fallback, so a bad setting can't
// reduce a test to no rounds.
int rounds(int fallback) {
    const char *s = std::getenv("ORL_CONCURRENCY_ROUNDS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : fallback;
}

void writeAt(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before any process is started. An existing file is truncated.
    std::ofstream(path) << content;
}

// The contents of every regular file named `name` below `root`.
std::vector<std::string> filesNamed(const std::string &root, const std::string &name) {
    std::vector<std::string> found;
    // The directory iterator would throw on a missing root; here that simply counts as no files
    // found.
    if (!fs::exists(root)) return found;
    // The iterator doesn't descend into linked directories, so a file reachable through a folder
    // link isn't counted a second time. The order of the results is unspecified.
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() == name)
            found.push_back(orl::test::readFile(entry.path()));
    return found;
}

class ConcurrentWriters : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = orl::test::makeSignedBundle(dir.sub("App.app"));
        auto pinned = runProcess(ORLCTL_PATH, {"trust", "add", "--ad-hoc", bundle}, environment());
        ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
    }
    // SetUp and the tests pass the same two variables, so the pinning and the later runs share one
    // configuration folder inside the temporary directory.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"XDG_CONFIG_HOME", dir.sub("config")}, {"HOME", dir.sub("config")}};
    }
    // Runs `count` orlctl processes with `args` (after --home `home`), started together.
    std::vector<ProcessResult> together(int count, const std::string &home,
                                        const std::vector<std::string> &args) {
        // Sized before the threads start: each thread writes only its own element, so no lock is
        // needed and nothing reallocates.
        std::vector<ProcessResult> results(static_cast<size_t>(count));
        std::latch start(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                std::vector<std::string> a{"--home", home};
                a.insert(a.end(), args.begin(), args.end());
                // The arguments are built before this wait, so only the launch itself remains once
                // the last thread arrives.
                start.arrive_and_wait();
                results[static_cast<size_t>(i)] = runProcess(ORLCTL_PATH, a, environment());
            });
        // The threads refer to locals of this function, so they must all end before it returns.
        for (auto &t : threads)
            t.join();
        return results;
    }

    TempDir dir;
    std::string bundle;
    // Numbers the homes across process counts as well as rounds: with 2 rounds for each of 3
    // counts, a test uses home1 to home6 and never meets an earlier round's files.
    int homes = 0;
};

const char *const kPreferences[] = {"com.example.App.plist", "com.example.App.a.plist",
                                    "com.example.App.b.plist"};

} // namespace

TEST_F(ConcurrentWriters, CreationsAllSucceedAndExactlyOneMigrates) {
    for (int processes : {2, 4, 8}) {
        int failed = 0, lost = 0, duplicated = 0, migrators = 0;
        const int n = rounds(2);
        for (int round = 0; round < n; ++round) {
            const std::string home = dir.mkdir("home" + std::to_string(++homes));
            // Each file contains its own name, which lets the check below compare contents with
            // the name.
            for (const char *name : kPreferences)
                writeAt(home + "/Library/Preferences/" + name, name);
            const auto results = together(processes, home, {"create", "--app", bundle});
            int migrating = 0;
            for (const auto &r : results) {
                if (r.exitCode != 0) {
                    ++failed;
                    ADD_FAILURE() << processes << " processes, round " << round << ": " << r.err;
                }
                // The leading newline ties the match to the start of an output line, and not the
                // first one.
                if (r.out.find("\nmigrated: move") != std::string::npos) ++migrating;
            }
            migrators += migrating;
            EXPECT_EQ(migrating, 1) << processes << " processes, round " << round;
            for (const char *name : kPreferences) {
                // Searches the whole home, source and container alike: a file copied but not
                // removed from its source gives two entries and counts as duplicated.
                const auto copies = filesNamed(home, name);
                if (copies.empty()) ++lost;
                if (copies.size() > 1) ++duplicated;
                EXPECT_EQ(copies, std::vector<std::string>{name});
                EXPECT_TRUE(fs::exists(
                    home + "/Library/Containers/com.example.App/Data/Library/Preferences/" + name));
            }
        }
        std::printf("create, %d processes, %d rounds: %d failed processes, %d lost, %d duplicated files, %d "
                    "migrating processes\n",
                    processes, n, failed, lost, duplicated, migrators);
    }
}

TEST_F(ConcurrentWriters, UpgradesLoseNothing) {
    for (int processes : {2, 4, 8}) {
        int failed = 0, lost = 0, duplicated = 0;
        const int n = rounds(2);
        for (int round = 0; round < n; ++round) {
            const std::string home = dir.mkdir("home" + std::to_string(++homes));
            const std::string container =
                orl::test::writeContainer(home, kAppId, orl::PlistValue(orl::test::containerMetadata(0)));
            // The layout links Desktop to the user's: the folder in the way is archived, once.
            writeAt(container + "/Data/Desktop/inside.txt", "mine");
            fs::create_directories(home + "/Desktop");
            const auto results = together(processes, home, {"upgrade", kAppId});
            for (const auto &r : results) {
                if (r.exitCode != 0) {
                    ++failed;
                    ADD_FAILURE() << processes << " processes, round " << round << ": " << r.err;
                }
            }
            // Only the container is searched, wherever in it the file ended up; two entries would
            // mean it was archived twice or also left in place.
            const auto copies = filesNamed(container, "inside.txt");
            if (copies.empty()) ++lost;
            if (copies.size() > 1) ++duplicated;
            EXPECT_EQ(copies, std::vector<std::string>{"mine"}) << processes << " processes, round " << round;
        }
        std::printf("upgrade, %d processes, %d rounds: %d failed processes, %d lost, %d duplicated files\n",
                    processes, n, failed, lost, duplicated);
    }
}

TEST_F(ConcurrentWriters, TwoUnlinksOneAfterTheOtherKeepBothArchivedVersions) {
    const std::string home = dir.mkdir("home");
    const std::string container =
        orl::test::writeContainer(home, kAppId, orl::PlistValue(orl::test::containerMetadata(2)));
    // Multiplies before dividing: the default 5 gives 25 / 2 = 12 pairs, so 24 unlinks.
    const int n = rounds(5) * 5 / 2; // 100 pairs in the stress run
    std::vector<std::string> written;
    for (int i = 0; i < 2 * n; ++i) {
        const std::string version = "version " + std::to_string(i);
        // The same path gets a different text each time, so an archived version that was
        // overwritten shows up as a missing text.
        writeAt(container + "/Data/Documents/x.txt", version);
        written.push_back(version);
        auto r = runProcess(ORLCTL_PATH,
                            {"--home", home, "perform", "--signing-id", kAppId, "unlink", "Documents/x.txt"},
                            environment());
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // Limited to the archive, so a file still in Documents can't pass for an archived one.
    auto archived = filesNamed(container + "/OldData", "x.txt");
    // Both lists are sorted as text, where "version 10" comes before "version 2"; only the
    // matching order matters.
    std::sort(archived.begin(), archived.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(archived, written) << "every archived version is kept";
    // The minimum keeps the unsigned subtraction from wrapping if more files are found than were
    // written: 24 - min(24, 25) is 0.
    std::printf("unlink, %d pairs: %zu of %zu archived versions lost\n", n,
                written.size() - std::min(written.size(), archived.size()), written.size());
}
