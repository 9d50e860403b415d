// The bookmark search of a process that may not open files by handle, in a home of 100,000 files,
// next to its floor: `find HOME -xdev -inum N -print -quit` over the same home, through a shell.
//
// The home: 10 top folders of 20 folders of 500 files each (100,000 files, 210 folders). The
// document was recorded at Documents/Work/Letter.txt. Three cases:
//   - moved next door (Documents/Work/Renamed.txt): found in the recorded folder;
//   - moved within Documents (Documents/sub-19/Letter.txt): found from the recorded folder's
//     parent, after the 10,000 files of Documents;
//   - gone: the search reads its bound of 50,000 entries and gives up, where find reads the
//     whole home (100,210 entries).
// find starts from the home and stops at the first match (-quit); it runs through std::system, so
// its time includes starting a shell and find (about a millisecond). Both read the home from the
// dentry and inode caches after a warm-up. The home is made in $ORL_BENCH_DIR (else $TMPDIR, else
// /tmp) and removed at the end.
#include <orl/Bookmark.h>

#include "RatioReporter.h"
#include "hostfs/BookmarkSearch.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kTop = 10, kSub = 20, kFiles = 500;

struct Fixture {
    std::string home;
    orl::bookmark::SearchTarget nextDoor, withinDocuments, gone;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void makeFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("create " + path);
    ::close(fd);
}

orl::bookmark::SearchTarget targetAt(const std::string &recorded, const std::string &now) {
    struct stat st;
    if (::lstat(now.c_str(), &st) != 0) throw std::runtime_error("lstat " + now);
    return {recorded, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), std::nullopt};
}

void makeHome() {
    Fixture &f = fixture();
    const char *base = std::getenv("ORL_BENCH_DIR");
    if (!base || *base != '/') base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base == '/' ? base : "/tmp") + "/orl-bench-home-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    f.home = templ;
    const char *top[kTop] = {"Desktop",  "Documents", "Downloads", "Library", "Music",
                             "Pictures", "Projects",  "Public",    "Videos",  "src"};
    for (const char *name : top) {
        for (int s = 0; s < kSub; ++s) {
            const std::string folder =
                f.home + "/" + name +
                (std::string(name) == "Documents" && s == 0 ? "/Work" : "/sub-" + std::to_string(s));
            fs::create_directories(folder);
            for (int n = 0; n < kFiles; ++n)
                makeFile(folder + "/file-" + std::to_string(n));
        }
    }
    const std::string recorded = f.home + "/Documents/Work/Letter.txt";
    makeFile(f.home + "/Documents/Work/Renamed.txt");
    makeFile(f.home + "/Documents/sub-19/Letter.txt");
    f.nextDoor = targetAt(recorded, f.home + "/Documents/Work/Renamed.txt");
    f.withinDocuments = targetAt(recorded, f.home + "/Documents/sub-19/Letter.txt");
    f.gone = f.nextDoor;
    f.gone.inode = 1; // no file of the home has it
}

void search(benchmark::State &state, const orl::bookmark::SearchTarget &target, bool found) {
    size_t entries = 0;
    auto warm = orl::bookmark::searchWithinHome(target, fixture().home, {}, &entries);
    if (warm.has_value() != found) state.SkipWithError("the search did not end as it should");
    for (auto _ : state)
        benchmark::DoNotOptimize(orl::bookmark::searchWithinHome(target, fixture().home, {}, &entries));
    state.counters["entries"] = static_cast<double>(entries);
}

void find(benchmark::State &state, const orl::bookmark::SearchTarget &target) {
    const std::string command = "find '" + fixture().home + "' -xdev -inum " + std::to_string(target.inode) +
                                " -print -quit > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
}

void BM_SearchNextDoor(benchmark::State &state) {
    search(state, fixture().nextDoor, true);
}
void BM_SearchWithinDocuments(benchmark::State &state) {
    search(state, fixture().withinDocuments, true);
}
void BM_SearchGone(benchmark::State &state) {
    search(state, fixture().gone, false);
}
void BM_FindWithinDocuments(benchmark::State &state) {
    find(state, fixture().withinDocuments);
}
void BM_FindGone(benchmark::State &state) {
    find(state, fixture().gone);
}

BENCHMARK(BM_SearchNextDoor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SearchWithinDocuments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_SearchGone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FindWithinDocuments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FindGone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv) {
    try {
        makeHome();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_bookmark_search: cannot make the home: %s\n", e.what());
        std::error_code ec;
        if (!fixture().home.empty()) fs::remove_all(fixture().home, ec);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    using orl::bench::addRow;
    if (auto s = reporter.secondsOf("BM_SearchNextDoor"))
        addRow("bookmark search, moved next door (home of 100,000 files)", *s, 0, {.maxSeconds = 1e-3});
    auto within = reporter.secondsOf("BM_SearchWithinDocuments");
    auto findWithin = reporter.secondsOf("BM_FindWithinDocuments");
    if (within && findWithin)
        addRow("bookmark search, moved within Documents (100,000 files)", *within, *findWithin,
               {.maxRatio = 1.0});
    auto gone = reporter.secondsOf("BM_SearchGone");
    auto findGone = reporter.secondsOf("BM_FindGone");
    if (gone && findGone)
        addRow("bookmark search, document gone (50,000-entry bound)", *gone, *findGone, {.maxRatio = 1.0});
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(fixture().home, ec);
    return 0;
}
