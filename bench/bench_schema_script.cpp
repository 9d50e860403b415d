// The personal schema's whole script (from version 0) run on a new container's empty data
// directory, side by side with a C program making the same folders, links and backup exclusions
// directly with mkdirat, symlinkat, the nodump flag and the exclusion attribute. The data
// directory is emptied outside the timed part.
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ORLPersonalContainerSchema.h>

#include "BenchContainer.h"
#include "PersonalLayoutFloor.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// Removes what lies inside the data directory but keeps the directory itself, which both
// benchmarks need again in the next iteration. If it cannot be listed, nothing is removed.
void emptyData(const orl::bench::BenchContainer &box) {
    auto fm = HostFileManager::defaultManager();
    auto names = fm->contentsOfDirectory(box.data);
    if (!names) return;
    for (const auto &name : *names)
        fm->removeItem(box.data + "/" + name);
}

void BM_PersonalSchemaScript(benchmark::State &state) {
    // Each benchmark builds its own container before the loop, so neither sees what the other made
    // and the set-up is not timed.
    orl::bench::BenchContainer box;
    auto schema = ORLPersonalContainerSchema::sharedSchema();
    for (auto _ : state) {
        ErrorRef error;
        // Fetching the script is timed together with running it. If no script comes back, the
        // second half of the test is not evaluated, so a null script is never run.
        auto script = schema->upgradeScriptFromSchemaVersion(0, &error);
        if (!script || !script->runScriptWithContainer(*box.container, false, *box.fileManager, &error)) {
            state.SkipWithError(error ? error->summary().c_str() : "script failed");
            break;
        }
        state.PauseTiming();
        // The folders and links just made have to go, because mkdirat and symlinkat fail on names
        // that exist and the script is meant to meet an empty directory.
        emptyData(box);
        state.ResumeTiming();
    }
}

void BM_DirectLayout(benchmark::State &state) {
    orl::bench::BenchContainer box;
    for (auto _ : state) {
        // Opening and closing the directory count towards the floor.
        int data = open(box.data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        bool ok = data >= 0;
        // The layout is made only with a valid descriptor, and the descriptor is closed before the
        // failure check, so leaving the loop does not leak it.
        ok = ok && orl::bench::makePersonalLayoutDirectly(data);
        if (data >= 0) close(data);
        if (!ok) {
            state.SkipWithError("direct layout failed");
            break;
        }
        state.PauseTiming();
        emptyData(box);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_PersonalSchemaScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_DirectLayout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The keys contain the iteration count, so they must change together with Iterations(200).
    auto script = reporter.seconds.find("BM_PersonalSchemaScript/iterations:200/real_time");
    auto direct = reporter.seconds.find("BM_DirectLayout/iterations:200/real_time");
    // Both times are needed, and a direct time of zero would make the ratio meaningless. Times are
    // in seconds: 0.0003 against 0.0002 prints 300.0 us, 200.0 us and 1.50.
    if (script != reporter.seconds.end() && direct != reporter.seconds.end() && direct->second > 0)
        std::printf("personal schema script: %.1f us, direct layout: %.1f us, ratio script/direct: %.2f\n",
                    script->second * 1e6, direct->second * 1e6, script->second / direct->second);
    benchmark::Shutdown();
    return 0;
}
