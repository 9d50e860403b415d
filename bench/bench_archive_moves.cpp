// Archiving 10,000 files of a container's data directory with backupFile (through the container
// file manager, as the container actions do), side by side with the floor: an in-process loop of
// renameat between two open folder descriptors over the same fresh files, into a folder at the same
// depth of the archive. One `mv` for all of them (after `mkdir -p`) stays as a further column; a
// `mv` per file measured process starts more than moves and is gone. The files (64
// bytes each, in one folder) are made anew outside the timed part of each iteration; each
// backupFile iteration opens a new container object, so it archives into a fresh archive folder.
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/PropertyList.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFiles = 10000;

struct Fixture {
    std::string root, home, containerPath, source;
    std::vector<std::string> names;

    Fixture() {
        std::string templ = orl::HostTemporaryDirectory() + "/orl-bench-archive-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        home = root + "/home";
        containerPath = home + "/Library/Containers/com.example.Bench";
        source = containerPath + "/Data/Library/Caches/files";
        orl::PlistDictionary metadata{{"Version", orl::PlistValue(int64_t{2})},
                                      {"Identity", orl::PlistValue(orl::PlistArray{})}};
        HostFileManager::defaultManager()->createDirectory(containerPath + "/Data", true, std::nullopt);
        auto bytes = orl::PropertyList::toData(orl::PlistValue(metadata), orl::PlistFormat::Binary);
        std::ofstream(containerPath + "/Container.plist", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
        for (int i = 0; i < kFiles; ++i)
            names.push_back(fmt::format("f{:05}", i));
    }
    ~Fixture() { HostFileManager::defaultManager()->removeItem(root); }

    void makeFiles() {
        HostFileManager::defaultManager()->createDirectory(source, true, std::nullopt);
        const std::string content(64, 'x');
        for (const auto &name : names) {
            int fd = open((source + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
                throw std::runtime_error("cannot write " + name);
            close(fd);
        }
    }
    void clear() {
        HostFileManager::defaultManager()->removeItem(containerPath + "/OldData");
        HostFileManager::defaultManager()->removeItem(source);
        HostFileManager::defaultManager()->removeItem(root + "/moved");
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_BackupFile(benchmark::State &state) {
    auto &f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        f.makeFiles();
        ErrorRef error;
        auto container = ORLMutableContainer::containerAtPath(f.home, f.containerPath, nullptr, &error);
        if (!container) {
            state.SkipWithError(("cannot open the container: " + error->summary()).c_str());
            break;
        }
        ORLContainerFileManager fm(container);
        state.ResumeTiming();
        for (const auto &name : f.names) {
            if (!container->backupFile(orl::URL::fileURLWithPath(f.source + "/" + name), fm, &error)) {
                state.SkipWithError(("backupFile failed: " + error->summary()).c_str());
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

// Floor: renameat(2) of each file between the source folder's descriptor and that of a folder at
// the archive's depth (OldData/<stamp>/Library/Caches/files), both opened once per iteration.
void BM_RenameatLoop(benchmark::State &state) {
    auto &f = fixture();
    const std::string destination = f.containerPath + "/OldData/floor/Library/Caches/files";
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        f.makeFiles();
        state.ResumeTiming();
        HostFileManager::defaultManager()->createDirectory(destination, true, std::nullopt);
        int from = open(f.source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int to = open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (const auto &name : f.names) {
            if (renameat(from, name.c_str(), to, name.c_str()) != 0) {
                state.SkipWithError("renameat failed");
                break;
            }
        }
        close(from);
        close(to);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_MvAllAtOnce(benchmark::State &state) {
    auto &f = fixture();
    const std::string command =
        fmt::format("mkdir -p '{0}/moved' && mv -t '{0}/moved' -- '{1}'/*", f.root, f.source);
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        f.makeFiles();
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("mv failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_BackupFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RenameatLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MvAllAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
