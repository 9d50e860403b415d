// Copying a tree of about 200 MB (four 40 MB files and 2,000 files of 20 KB in 20 directories)
// with HostFileManager::copyItem, side by side with `cp -a --reflink=auto` on the same tree.
// The tree is made once in the temporary directory; each iteration copies it to a fresh
// destination, which is removed outside the timed part.
#include <orl/HostFileManager.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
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

// The source tree, made on first use and removed at exit.
struct Tree {
    std::string root;
    std::string source;
    uint64_t bytes = 0;

    Tree() {
        std::string templ = orl::HostTemporaryDirectory() + "/orl-bench-copy-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        source = root + "/src";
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
    auto fm = HostFileManager::defaultManager();
    const std::string destination = tree.root + "/copy";
    const std::string command = "cp -a --reflink=auto '" + tree.source + "' '" + destination + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        state.PauseTiming();
        fm->removeItem(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

BENCHMARK(BM_HostFileManagerCopyItem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveReflinkAuto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
