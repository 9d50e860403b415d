// Export and import of a whole container next to GNU tar, and `orlctl list --size` over 100
// containers next to du.
//
// The container holds 10,000 files of pseudo-random bytes in 100 folders: 100 MB by default, 1 GB
// when ORL_BENCH_TRANSFER_GB=1 is set (the row the issue names; it needs about 3 GB of free space
// in the temporary directory). Floors: `tar --zstd -cf FILE -C PARENT ID` for export and
// `tar --zstd -xf FILE -C DEST` for import of the same tree (tar runs zstd as a second process).
// Import also checks every entry and makes everything beneath a descriptor; it synchronizes the
// file system before the container is renamed into place, so its floor is tar followed by
// `sync -f` of the destination; a second row compares import without synchronization with plain tar.
// The listing row runs `orlctl list --size` over 100 containers of 50 files each, against
// `du -s --apparent-size` of the containers folder (one process each).
#include <orl/ContainerSnapshots.h>
#include <orl/HostFileManager.h>
#include <orl/PropertyList.h>

#include "BenchTree.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Times whole-container export and import against tar, and a size listing against du, then turns
// the paired timings into ratio rows in main. Two fixtures, one large container and one home with
// many small ones, are built on first use through their shared() functions, ahead of the timed
// loops, and stay on disk until the program exits. The export, import and tar runs share one
// archive path and one destination folder, so each clears what it wrote where the next needs a
// clean start. The tar extraction runs make no archive of their own: they read the one importRun
// leaves behind, so an import benchmark must run before them.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

// Single quotes keep the shell from interpreting anything inside them, so only the quote itself
// needs care: it closes the string, adds an escaped quote and opens the string again. For example,
// a'b becomes 'a'\''b'.
std::string shellQuote(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Makes one level only and also throws if the folder already exists, so callers create parents
// first, in order.
void mkdirOrThrow(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
}

// The container folder must already exist. Identity is an empty array, so these containers carry
// no signing requirement.
void writeMetadata(const std::string &container) {
    orl::PlistDictionary metadata{{"Version", orl::PlistValue(int64_t(2))},
                                  {"Identity", orl::PlistValue(orl::PlistArray{})}};
    auto bytes = orl::PropertyList::toData(orl::PlistValue(metadata), orl::PlistFormat::Binary);
    FILE *f = std::fopen((container + "/Container.plist").c_str(), "wb");
    // Encoding and opening are checked together, before either result is used.
    if (!bytes || !f) throw std::runtime_error("cannot write metadata");
    std::fwrite(bytes->data(), 1, bytes->size(), f);
    std::fclose(f);
}

// Owns a temporary root that holds the home with the container, and beside that home the archive
// and the import destination. Neither output therefore ends up inside the tree being exported.
struct Tree {
    std::string root, home, container, file;
    uint64_t bytes = 0;

    Tree() {
        std::string templ = orl::temporaryDirectory() + "/orl-bench-transfer-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        home = root + "/home";
        const char *large = std::getenv("ORL_BENCH_TRANSFER_GB");
        // Only the exact value "1" selects the large size. With 100 folders of 100 files, 10,000
        // bytes each gives 100 MB and 100,000 bytes each gives 1 GB.
        const size_t fileSize = large && std::string(large) == "1" ? 100 * 1000 : 10 * 1000;
        mkdirOrThrow(home);
        mkdirOrThrow(home + "/Library");
        mkdirOrThrow(home + "/Library/Containers");
        container = home + "/Library/Containers/com.example.Bench";
        mkdirOrThrow(container);
        writeMetadata(container);
        mkdirOrThrow(container + "/Data");
        // Runs on across folders, so no two files share a seed: file 0 of folder 1 gets 101, right
        // after the 100 of folder 0's last file.
        unsigned seed = 1;
        for (int d = 0; d < kFolders; ++d) {
            const std::string folder = container + "/Data/folder" + std::to_string(d);
            mkdirOrThrow(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                orl::bench::writeFile(folder + "/file" + std::to_string(f), fileSize, seed++);
                // Counts file contents only, without Container.plist, and serves as the byte count
                // for throughput.
                bytes += fileSize;
            }
        }
        file = root + "/export.tar.zst";
    }
    ~Tree() { HostFileManager::defaultManager()->removeItem(root); }

    // Built by the first caller and destroyed after main returns, so every benchmark in a run sees
    // the same tree.
    static Tree &shared() {
        static Tree tree;
        return tree;
    }
};

// The time includes starting a shell. A non-zero status, from the command or from a failure to
// start it, marks the benchmark as failed.
void run(benchmark::State &state, const std::string &command) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_ExportContainer(benchmark::State &state) {
    Tree &tree = Tree::shared();
    for (auto _ : state) {
        ErrorRef error;
        if (!orl::exportContainer(tree.container, tree.file, {}, nullptr, &error)) {
            state.SkipWithError(error ? error->summary().c_str() : "export failed");
            break;
        }
        // Removing the archive is not timed, and each iteration starts with no file at that path,
        // as in BM_TarCreate.
        state.PauseTiming();
        ::unlink(tree.file.c_str());
        state.ResumeTiming();
    }
    // Throughput is in uncompressed content bytes, not archive size: 3 iterations of the default
    // tree count as 300 MB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

void BM_TarCreate(benchmark::State &state) {
    Tree &tree = Tree::shared();
    const std::string command = "tar --zstd -cf " + shellQuote(tree.file) + " -C " +
                                shellQuote(tree.home + "/Library/Containers") + " com.example.Bench";
    for (auto _ : state) {
        run(state, command);
        state.PauseTiming();
        ::unlink(tree.file.c_str());
        state.ResumeTiming();
    }
}

// Exports once, untimed, after dropping any archive from an earlier run. The archive is
// deliberately not removed at the end, because tarExtract reads it.
void importRun(benchmark::State &state, bool synchronize) {
    Tree &tree = Tree::shared();
    ::unlink(tree.file.c_str());
    ErrorRef error;
    if (!orl::exportContainer(tree.container, tree.file, {}, nullptr, &error)) {
        state.SkipWithError("export failed");
        return;
    }
    const std::string other = tree.root + "/other";
    orl::ImportOptions options;
    options.synchronize = synchronize;
    for (auto _ : state) {
        if (!orl::importContainer(tree.file, other, options, &error)) {
            state.SkipWithError(error ? error->summary().c_str() : "import failed");
            break;
        }
        state.PauseTiming();
        // Each import must find the destination absent, as the first one does; the removal is kept
        // out of the timing.
        HostFileManager::defaultManager()->removeItem(other);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

void BM_ImportContainer(benchmark::State &state) {
    importRun(state, true);
}

void BM_ImportContainerNoSync(benchmark::State &state) {
    importRun(state, false);
}

void tarExtract(benchmark::State &state, bool synchronize) {
    Tree &tree = Tree::shared();
    const std::string other = tree.root + "/other";
    // With && the sync runs only after a successful extraction, and a failure of either gives a
    // non-zero status that run reports.
    const std::string command = "tar --zstd -xf " + shellQuote(tree.file) + " -C " + shellQuote(other) +
                                (synchronize ? " && sync -f " + shellQuote(other) : "");
    for (auto _ : state) {
        state.PauseTiming();
        // tar -C needs an existing folder, so it is made anew for each iteration with the clock
        // stopped.
        HostFileManager::defaultManager()->createDirectory(other, true, std::nullopt);
        state.ResumeTiming();
        run(state, command);
        state.PauseTiming();
        HostFileManager::defaultManager()->removeItem(other);
        state.ResumeTiming();
    }
}

void BM_TarExtract(benchmark::State &state) {
    tarExtract(state, false);
}

void BM_TarExtractSync(benchmark::State &state) {
    tarExtract(state, true);
}

// A home with 100 containers of 50 files, 2,000 bytes each: 10 MB of contents in 5,000 files.
struct ManyContainers {
    std::string root, home;
    ManyContainers() {
        std::string templ = orl::temporaryDirectory() + "/orl-bench-list-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        home = root + "/home";
        mkdirOrThrow(home);
        mkdirOrThrow(home + "/Library");
        mkdirOrThrow(home + "/Library/Containers");
        for (int c = 0; c < 100; ++c) {
            const std::string container = home + "/Library/Containers/com.example.App" + std::to_string(c);
            mkdirOrThrow(container);
            writeMetadata(container);
            mkdirOrThrow(container + "/Data");
            mkdirOrThrow(container + "/Data/Documents");
            for (int f = 0; f < 50; ++f)
                orl::bench::writeFile(container + "/Data/Documents/f" + std::to_string(f), 2000,
                                      unsigned(c * 50 + f));
        }
    }
    ~ManyContainers() { HostFileManager::defaultManager()->removeItem(root); }
    static ManyContainers &shared() {
        static ManyContainers many;
        return many;
    }
};

void BM_OrlctlListSize(benchmark::State &state) {
    auto &many = ManyContainers::shared();
    const std::string command =
        shellQuote(ORL_ORLCTL_PATH) + " --home " + shellQuote(many.home) + " list --size >/dev/null";
    for (auto _ : state)
        run(state, command);
}

void BM_DuContainers(benchmark::State &state) {
    auto &many = ManyContainers::shared();
    const std::string command =
        "du -s --apparent-size " + shellQuote(many.home + "/Library/Containers") + "/* >/dev/null";
    for (auto _ : state)
        run(state, command);
}

// Real time is needed because the tar, du and orlctl work happens in child processes, which this
// process's CPU time leaves out. The fixed counts keep whole-tree runs short. Registration order
// matters: the imports come before the extractions that use their archive.
BENCHMARK(BM_ExportContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImportContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarExtractSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImportContainerNoSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OrlctlListSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_DuContainers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *large = std::getenv("ORL_BENCH_TRANSFER_GB");
    // Must apply the same test as Tree's constructor, or the row labels would name a size that was
    // not measured.
    const std::string size = large && std::string(large) == "1" ? "1 GB" : "100 MB";
    auto exported = reporter.secondsOf("BM_ExportContainer");
    auto tarCreate = reporter.secondsOf("BM_TarCreate");
    // A row needs both timings, so a run filtered to some benchmarks leaves out the incomplete
    // pairs.
    if (exported && tarCreate)
        orl::bench::addRow("export 10,000 files, " + size, *exported, *tarCreate, {.maxRatio = 1.2});
    auto imported = reporter.secondsOf("BM_ImportContainer");
    auto tarSync = reporter.secondsOf("BM_TarExtractSync");
    if (imported && tarSync)
        orl::bench::addRow("import 10,000 files, " + size + " (synchronized; tar + sync -f)", *imported,
                           *tarSync, {.maxRatio = 1.2});
    auto importedNoSync = reporter.secondsOf("BM_ImportContainerNoSync");
    // This local hides the function of the same name for the rest of main.
    auto tarExtract = reporter.secondsOf("BM_TarExtract");
    if (importedNoSync && tarExtract)
        orl::bench::addRow("import 10,000 files, " + size + " (--no-sync; tar)", *importedNoSync, *tarExtract,
                           {.maxRatio = 1.2});
    auto list = reporter.secondsOf("BM_OrlctlListSize");
    auto du = reporter.secondsOf("BM_DuContainers");
    // Passes no maximum ratio, unlike the transfer rows.
    if (list && du) orl::bench::addRow("list --size, 100 containers", *list, *du, {});
    benchmark::Shutdown();
    return 0;
}
