// Listing one path in a container archive of 100,000 entries in 20 archive folders, next to its floor.
// Floor: `LC_ALL=C find OldData -ipath 'OldData/*/<path>'` over the same tree, through a shell.
//
// What each side matches: the listing compares the path below each archive folder with the
// query, ignoring case by full Unicode case folding, and sorts the copies newest first; find
// -ipath matches the whole path with "*" standing for any characters, "/" included (so it would
// also take a copy deeper down), and in the C locale folds only ASCII letters. On this tree, whose
// names are ASCII and whose copies lie directly below the archive folders, both find the same
// 10 copies. Both walk the whole archive, so the aim is a ratio of at most 1.
//
// The archive is made once in $ORL_BENCH_DIR (else $TMPDIR, else /tmp) and removed at the end;
// both measurements read it from the dentry and inode caches after a warm-up. find runs through
// std::system, so its time includes starting a shell and find (about a millisecond).
#include <orl/ORLContainer.h>
#include <orl/ORLContainerArchivedFile.h>

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 20;
constexpr int kEntries = 100000;
constexpr const char *kQuery = "Library/Preferences/x.plist";

// A container object for a directory, without metadata.
class BenchContainer : public ORLContainer {
  public:
    static std::shared_ptr<const ORLContainer> at(const std::string &containerPath) {
        std::shared_ptr<BenchContainer> c(new BenchContainer());
        c->assignPathFields(std::nullopt, std::nullopt, containerPath);
        return c;
    }
};

struct Fixture {
    std::string root; // the temporary directory
    std::string container;
    std::shared_ptr<const ORLContainer> object;
    int entries = 0;
    size_t expected = 0;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void makeDir(Fixture &f, const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path);
    ++f.entries;
}

void makeFile(Fixture &f, const std::string &path) {
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("create " + path);
    close(fd);
    ++f.entries;
}

// 20 archive folders of 5,000 entries each: a Library folder with preferences, caches in 49
// folders and, in every other archive folder, the path the benchmark asks for.
void makeArchive() {
    Fixture &f = fixture();
    const char *base = std::getenv("ORL_BENCH_DIR");
    if (!base || *base != '/') base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base == '/' ? base : "/tmp") + "/orl-bench-archive-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    f.root = templ;
    f.container = f.root + "/Library/Containers/com.example.App";
    fs::create_directories(f.container + "/OldData");
    const int perFolder = kEntries / kFolders;
    for (int i = 0; i < kFolders; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/OldData/20240115T1430%02d.34-0800-%08x", i, 0x1a2b3c00 + i);
        const std::string folder = f.container + name;
        const int start = f.entries;
        makeDir(f, folder);
        makeDir(f, folder + "/Library");
        makeDir(f, folder + "/Library/Preferences");
        makeDir(f, folder + "/Library/Caches");
        if (i % 2 == 0) {
            makeFile(f, folder + "/" + kQuery);
            ++f.expected;
        }
        for (int d = 0; d < 49; ++d) {
            const std::string cache = folder + "/Library/Caches/cache-" + std::to_string(d);
            makeDir(f, cache);
            for (int n = 0; n < 100 && f.entries - start < perFolder - 50; ++n)
                makeFile(f, cache + "/item-" + std::to_string(n) + ".db");
        }
        for (int n = 0; f.entries - start < perFolder; ++n)
            makeFile(f, folder + "/Library/Preferences/com.example.other-" + std::to_string(n) + ".plist");
    }
    f.object = BenchContainer::at(f.container);
}

void BM_ArchivedFilesWithPath(benchmark::State &state) {
    Fixture &f = fixture();
    auto warm = ORLContainerArchivedFile::archivedFilesWithPath(kQuery, f.object);
    if (!warm || warm->size() != f.expected) state.SkipWithError("the listing did not find the copies");
    for (auto _ : state)
        benchmark::DoNotOptimize(ORLContainerArchivedFile::archivedFilesWithPath(kQuery, f.object));
    state.counters["entries"] = f.entries;
}

void BM_FindIpath(benchmark::State &state) {
    const std::string command = "cd '" + fixture().container +
                                "' && LC_ALL=C find OldData -ipath 'OldData/*/" + std::string(kQuery) +
                                "' > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
    state.counters["entries"] = fixture().entries;
}

BENCHMARK(BM_ArchivedFilesWithPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FindIpath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv) {
    try {
        makeArchive();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_archive_listing: cannot make the archive: %s\n", e.what());
        std::error_code ec;
        if (!fixture().root.empty()) fs::remove_all(fixture().root, ec);
        return 1;
    }
    std::printf("archive: %d entries in %d archive folders, %zu copies of %s\n", fixture().entries, kFolders,
                fixture().expected, kQuery);
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto listing = reporter.secondsOf("BM_ArchivedFilesWithPath");
    auto find = reporter.secondsOf("BM_FindIpath");
    if (listing && find)
        orl::bench::addRow("archive listing, 100,000 entries", *listing, *find, {.maxRatio = 1.0});
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(fixture().root, ec);
    return 0;
}
