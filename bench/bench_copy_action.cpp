// The copy action carrying a tree of about 200 MB (four 40 MB files and 2,000 files of 20 KB in
// 20 directories) from the real home into a container, side by side with `cp -a --reflink=auto`
// of the same tree. The destination is removed outside the timed part.
#include <orl/ORLContainerAction.h>

#include "BenchContainer.h"
#include "BenchTree.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

namespace {

struct Fixture {
    orl::bench::BenchContainer box;
    std::string source;
    uint64_t bytes = 0;
    Fixture() {
        source = box.home + "/Tree";
        bytes = orl::bench::makeCopyTree(source);
    }
    static Fixture &shared() {
        static Fixture fixture;
        return fixture;
    }
};

void BM_CopyAction(benchmark::State &state) {
    Fixture &f = Fixture::shared();
    auto action = ORLContainerAction::actionCopyFrom("~/Tree", "~/Tree");
    const std::string destination = f.box.data + "/Tree";
    for (auto _ : state) {
        ErrorRef error;
        if (!action->performWithContainer(*f.box.container, *f.box.fileManager, &error) || error) {
            state.SkipWithError(error ? error->summary().c_str() : "copy failed");
            break;
        }
        state.PauseTiming();
        HostFileManager::defaultManager()->removeItem(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_CpArchiveReflinkAuto(benchmark::State &state) {
    Fixture &f = Fixture::shared();
    orl::bench::runCpArchiveFloor(state, f.source, f.box.data + "/Tree", f.bytes);
}

BENCHMARK(BM_CopyAction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveReflinkAuto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto action = reporter.seconds.find("BM_CopyAction/iterations:5/real_time");
    auto cp = reporter.seconds.find("BM_CpArchiveReflinkAuto/iterations:5/real_time");
    if (action != reporter.seconds.end() && cp != reporter.seconds.end() && cp->second > 0)
        std::printf("copy action: %.1f ms, cp -a --reflink=auto: %.1f ms, ratio action/cp: %.2f\n",
                    action->second * 1e3, cp->second * 1e3, action->second / cp->second);
    benchmark::Shutdown();
    return 0;
}
