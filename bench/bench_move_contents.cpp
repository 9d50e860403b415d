// The move-contents action carrying 10,000 files from a folder of the real home into a container,
// side by side with a C loop of renameat over the same entries. The entries are renamed back
// outside the timed part.
#include <orl/ORLContainerAction.h>

#include "BenchContainer.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <dirent.h>
#include <vector>

namespace {

// The same count creates the entries and scales the reported rate, so the 10 iterations below
// report 100,000 items.
constexpr int kEntries = 10000;

// One set of entries serves both benchmarks. Each has to leave all of them in `source` when it
// ends, or the next one starts with nothing to move.
struct Fixture {
    orl::bench::BenchContainer box;
    std::string source, destination;
    std::vector<std::string> names;
    Fixture() {
        source = box.home + "/Entries";
        destination = box.data + "/Entries";
        auto fm = HostFileManager::defaultManager();
        fm->createDirectory(source, true, std::nullopt);
        fm->createDirectory(destination, true, std::nullopt);
        for (int i = 0; i < kEntries; ++i) {
            names.push_back("entry-" + std::to_string(i));
            // The files stay empty because a rename moves only the directory entry, whatever the
            // size. O_EXCL turns a leftover entry of the same name into an error instead of
            // reusing it.
            int fd =
                open((source + "/" + names.back()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw std::runtime_error("cannot create an entry");
            close(fd);
        }
    }
    // Renames every entry from `from` to `to` (the folders' descriptors); false when one fails.
    bool renameAll(int from, int to) const {
        // Using the stored names keeps directory reading out of the floor. The loop stops at the
        // first failure, so earlier entries have moved and later ones have not. renameat also
        // fails when the two folders lie on different file systems.
        for (const auto &name : names)
            if (renameat(from, name.c_str(), to, name.c_str()) != 0) return false;
        return true;
    }
    static Fixture &shared() {
        static Fixture fixture;
        return fixture;
    }
};

void BM_MoveContentsAction(benchmark::State &state) {
    Fixture &f = Fixture::shared();
    // The two equal texts name different folders: the first is `source` under the real home, the
    // second is `destination` under the container's data directory.
    auto action = ORLContainerAction::actionMoveContentsOf("~/Entries", "~/Entries");
    // O_PATH is enough for a descriptor that only serves as the directory argument of renameat.
    // Here the pair is used just for the way back.
    int src = open(f.source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int dst = open(f.destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        ErrorRef error;
        if (!action->performWithContainer(*f.box.container, *f.box.fileManager, &error) || error) {
            state.SkipWithError(error ? error->summary().c_str() : "move-contents failed");
            break;
        }
        // Without the way back, the second iteration would find `source` empty and time a move of
        // nothing.
        state.PauseTiming();
        if (!f.renameAll(dst, src)) state.SkipWithError("cannot move the entries back");
        state.ResumeTiming();
    }
    close(src);
    close(dst);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_RenameatLoop(benchmark::State &state) {
    Fixture &f = Fixture::shared();
    int src = open(f.source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int dst = open(f.destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        if (!f.renameAll(src, dst)) {
            state.SkipWithError("renameat failed");
            break;
        }
        state.PauseTiming();
        if (!f.renameAll(dst, src)) state.SkipWithError("cannot move the entries back");
        state.ResumeTiming();
    }
    close(src);
    close(dst);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_MoveContentsAction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RenameatLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reporter keys carry the iteration count and the real-time suffix. A change to
    // Iterations(10) or UseRealTime() must be repeated in both strings, or the lookup misses and
    // no ratio is printed.
    auto action = reporter.seconds.find("BM_MoveContentsAction/iterations:10/real_time");
    auto loop = reporter.seconds.find("BM_RenameatLoop/iterations:10/real_time");
    if (action != reporter.seconds.end() && loop != reporter.seconds.end() && loop->second > 0)
        std::printf("move-contents: %.1f ms, renameat loop: %.1f ms, ratio action/loop: %.2f\n",
                    action->second * 1e3, loop->second * 1e3, action->second / loop->second);
    benchmark::Shutdown();
    return 0;
}
