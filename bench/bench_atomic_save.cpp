// Saving a small file (400 bytes) through the atomic file handle, next to its floor.
// Floor: the same open(O_EXCL), write, fsync, rename and folder fsync done directly in the same folder.
//
// fsync latency drifts over a run (the journal, other writers on the disk), so the two are not
// measured one after the other: every iteration makes one save of each, timed separately, and
// the order of the two alternates from iteration to iteration.
#include <orl/ORLAtomicFileHandle.h>

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string benchDir() {
    static std::string dir = [] {
        const char *base = std::getenv("ORL_BENCH_DIR");
        std::string templ = std::string(base ? base : "/tmp") + "/orl-bench-XXXXXX";
        return std::string(mkdtemp(templ.data()));
    }();
    return dir;
}

const std::vector<uint8_t> kPayload(400, 'x');

bool librarySave(const std::string &dest) {
    auto handle = ORLAtomicFileHandle::fileHandleForWritingAtPath(dest);
    ErrorRef error;
    return handle && handle->writeData(kPayload, &error) && handle->commitChangesAndReturnError(&error);
}

bool floorSave(const std::string &dir, const std::string &temp, const std::string &dest) {
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, kPayload.data(), kPayload.size()) == static_cast<ssize_t>(kPayload.size()) &&
              fsync(fd) == 0 && rename(temp.c_str(), dest.c_str()) == 0;
    close(fd);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && fsync(dfd) == 0;
    if (dfd >= 0) close(dfd);
    return ok;
}

void BM_AlternatingSaves(benchmark::State &state) {
    const std::string dir = benchDir();
    const std::string dest = dir + "/Container.plist";
    const std::string floorDest = dir + "/Direct.plist";
    const std::string floorTemp = dir + "/.Direct.plist.tmp";
    double librarySeconds = 0, floorSeconds = 0;
    bool libraryFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool library = (turn == 0) == libraryFirst;
            const auto start = Clock::now();
            const bool ok = library ? librarySave(dest) : floorSave(dir, floorTemp, floorDest);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!ok) {
                state.SkipWithError(library ? "save failed" : "direct save failed");
                return;
            }
            (library ? librarySeconds : floorSeconds) += seconds;
        }
        libraryFirst = !libraryFirst;
    }
    state.counters["library_s"] = benchmark::Counter(librarySeconds, benchmark::Counter::kAvgIterations);
    state.counters["floor_s"] = benchmark::Counter(floorSeconds, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_AlternatingSaves)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto &counters = reporter.counters["BM_AlternatingSaves"];
    if (counters.count("library_s") && counters.count("floor_s"))
        orl::bench::addRow("atomic save of 400 bytes", counters.at("library_s"), counters.at("floor_s"),
                           {.maxRatio = 1.2});
    benchmark::Shutdown();
    std::filesystem::remove_all(benchDir());
    return 0;
}
