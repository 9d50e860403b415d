// Copying a tree of about 200 MB (four 40 MB files and 2,000 files of 20 KB in 20 directories)
// with HostFileManager::copyItem, next to its floor.
// Floor: `cp -a --reflink=auto` of the same tree to the same fresh destination, through a shell.
// The tree is made once in the temporary directory; each iteration copies it to a fresh
// destination, which is removed outside the timed part.
#include <orl/HostFileManager.h>

#include "BenchTree.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The source tree, made on first use and removed at exit.
struct Tree {
    std::string root;
    std::string source;
    uint64_t bytes = 0;

    Tree() {
        std::string templ = orl::temporaryDirectory() + "/orl-bench-copy-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        source = root + "/src";
        bytes = orl::bench::makeCopyTree(source);
    }
    ~Tree() { HostFileManager::defaultManager()->removeItem(root); }

    static Tree &shared() {
        static Tree tree;
        return tree;
    }
};

void BM_HostFileManagerCopyItem(benchmark::State &state) {
    Tree &tree = Tree::shared();
    auto fm = HostFileManager::defaultManager();
    const std::string destination = tree.root + "/copy";
    for (auto _ : state) {
        ErrorRef error;
        if (!fm->copyItem(tree.source, destination, &error)) {
            state.SkipWithError(error ? error->summary().c_str() : "copy failed");
            break;
        }
        state.PauseTiming();
        fm->removeItem(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

void BM_CpArchiveReflinkAuto(benchmark::State &state) {
    Tree &tree = Tree::shared();
    orl::bench::runCpArchiveFloor(state, tree.source, tree.root + "/copy", tree.bytes);
}

BENCHMARK(BM_HostFileManagerCopyItem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveReflinkAuto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto copy = reporter.secondsOf("BM_HostFileManagerCopyItem");
    auto cp = reporter.secondsOf("BM_CpArchiveReflinkAuto");
    // The copy should cost what cp costs; the aim leaves room for the noise of five runs.
    if (copy && cp) orl::bench::addRow("copy a 200 MB tree", *copy, *cp, {.maxRatio = 1.1});
    benchmark::Shutdown();
    return 0;
}
