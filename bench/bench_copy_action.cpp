// The copy action carrying a tree of about 200 MB (four 40 MB files and 2,000 files of 20 KB in
// 20 directories) from the real home into a container, side by side with `cp -a --reflink=auto`
// of the same tree. The destination is removed outside the timed part.
#include <orl/ORLContainerAction.h>

#include "BenchContainer.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

namespace {

constexpr int kLargeFiles = 4;
constexpr size_t kLargeSize = 40u << 20;
constexpr int kDirectories = 20;
constexpr int kSmallPerDirectory = 100;
constexpr size_t kSmallSize = 20u << 10;

void writeFile(const std::string &path, size_t size, unsigned seed) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::vector<char> chunk(1 << 20);
    unsigned x = seed * 2654435761u + 1;
    for (auto &c : chunk) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    for (size_t done = 0; done < size;) {
        size_t n = std::min(chunk.size(), size - done);
        if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("short write " + path);
        done += n;
    }
    close(fd);
}

struct Fixture {
    orl::bench::BenchContainer box;
    std::string source;
    uint64_t bytes = 0;
    Fixture() {
        source = box.home + "/Tree";
        auto fm = HostFileManager::defaultManager();
        fm->createDirectory(source, true, std::nullopt);
        for (int i = 0; i < kLargeFiles; ++i) {
            writeFile(source + "/large-" + std::to_string(i), kLargeSize, static_cast<unsigned>(i));
            bytes += kLargeSize;
        }
        for (int d = 0; d < kDirectories; ++d) {
            std::string dir = source + "/dir-" + std::to_string(d);
            fm->createDirectory(dir, false, std::nullopt);
            for (int f = 0; f < kSmallPerDirectory; ++f) {
                writeFile(dir + "/small-" + std::to_string(f), kSmallSize,
                          static_cast<unsigned>(d * 1000 + f));
                bytes += kSmallSize;
            }
        }
        sync();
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
    const std::string destination = f.box.data + "/Tree";
    const std::string command = "cp -a --reflink=auto '" + f.source + "' '" + destination + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        state.PauseTiming();
        HostFileManager::defaultManager()->removeItem(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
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
