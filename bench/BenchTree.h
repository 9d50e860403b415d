// The file trees the copy benchmarks carry: files of pseudo-random bytes (so that no file system
// can compress or deduplicate them), and the tree of about 200 MB (four 40 MB files and 2,000 files
// of 20 KB in 20 directories) that the copy action and HostFileManager::copyItem are measured on.
// Failures throw std::runtime_error: a benchmark without its tree cannot run. Also the floor both
// copy benchmarks compare with: `cp -a --reflink=auto` of the tree.
#pragma once

#include <orl/HostFileManager.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace orl::bench {

// Creates `path` (which must not exist) with `size` bytes drawn from `seed`.
inline void writeFile(const std::string &path, size_t size, unsigned seed) {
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

// Makes the 200 MB tree at `source` (which must not exist), syncs it to disk, and returns the
// number of bytes in its files.
inline uint64_t makeCopyTree(const std::string &source) {
    constexpr int kLargeFiles = 4;
    constexpr size_t kLargeSize = 40u << 20;
    constexpr int kDirectories = 20;
    constexpr int kSmallPerDirectory = 100;
    constexpr size_t kSmallSize = 20u << 10;
    uint64_t bytes = 0;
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
            writeFile(dir + "/small-" + std::to_string(f), kSmallSize, static_cast<unsigned>(d * 1000 + f));
            bytes += kSmallSize;
        }
    }
    sync();
    return bytes;
}

// The floor: each iteration runs `cp -a --reflink=auto SOURCE DESTINATION` through a shell; the
// copy is removed outside the timed part. `bytes` is the tree's size, for the throughput.
inline void runCpArchiveFloor(benchmark::State &state, const std::string &source,
                              const std::string &destination, uint64_t bytes) {
    const std::string command = "cp -a --reflink=auto '" + source + "' '" + destination + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        state.PauseTiming();
        HostFileManager::defaultManager()->removeItem(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

} // namespace orl::bench
