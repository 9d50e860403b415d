// Saving a small file through the atomic file handle, next to the floor: the same open, write,
// fsync, rename and directory fsync done directly.
#include <orl/ORLAtomicFileHandle.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string benchDir() {
    static std::string dir = [] {
        const char *base = std::getenv("ORL_BENCH_DIR");
        std::string templ = std::string(base ? base : "/tmp") + "/orl-bench-XXXXXX";
        return std::string(mkdtemp(templ.data()));
    }();
    return dir;
}

const std::vector<uint8_t> kPayload(400, 'x');

void BM_AtomicFileHandleSave(benchmark::State &state) {
    std::string dest = benchDir() + "/Container.plist";
    for (auto _ : state) {
        auto handle = ORLAtomicFileHandle::fileHandleForWritingAtPath(dest);
        ErrorRef error;
        if (!handle || !handle->writeData(kPayload, &error) || !handle->commitChangesAndReturnError(&error)) {
            state.SkipWithError("save failed");
            break;
        }
    }
}

void BM_DirectSaveFloor(benchmark::State &state) {
    std::string dir = benchDir();
    std::string dest = dir + "/Direct.plist";
    std::string temp = dir + "/.Direct.plist.tmp";
    for (auto _ : state) {
        int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, kPayload.data(), kPayload.size()) != static_cast<ssize_t>(kPayload.size()) ||
            fsync(fd) != 0 || rename(temp.c_str(), dest.c_str()) != 0) {
            state.SkipWithError("direct save failed");
            break;
        }
        close(fd);
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dfd);
        close(dfd);
    }
}

BENCHMARK(BM_AtomicFileHandleSave)->UseRealTime();
BENCHMARK(BM_DirectSaveFloor)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(benchDir());
    return 0;
}
