// Archiving 10,000 files of a container's data directory with backupFile (through the container
// file manager, as the container actions do), side by side with the floor: an in-process loop of
// renameat between two open folder descriptors over the same fresh files, into a folder at the same
// depth of the archive. backupFile is measured twice: within one run, as the actions of a script or
// a creation archive what they replace (the source folder is then resolved once for the run), and
// as one call a time from outside any run (each call is an operation of its own, which takes the
// container's lock and resolves the folder again). One `mv` for all of them (after `mkdir -p`)
// stays as a further column; a `mv` per file measured process starts more than moves and is gone.
// The files (64 bytes each, in one folder) are made anew outside the timed part of each
// iteration; each backupFile iteration opens a new container object, so it archives into a fresh
// archive folder. The rows come from a run that alternates the ways iteration by iteration, so
// that the load of a shared machine, which drifts, weighs on each alike; the separate runs stay as
// columns. A second alternating run archives 100,000 files in one run beside the renameat loop, to
// show the cost per file stays the same.
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/PropertyList.h>

#include <benchmark/benchmark.h>

#include "RatioReporter.h"
#include "fs/ContainerRun.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <linux/openat2.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFiles = 10000;
constexpr int kManyFiles = 100000;

struct Fixture {
    std::string root, home, containerPath, source;
    std::vector<std::string> names;

    explicit Fixture(int files) {
        std::string templ = orl::temporaryDirectory() + "/orl-bench-archive-XXXXXX";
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
        for (int i = 0; i < files; ++i)
            names.push_back(fmt::format("f{:06}", i));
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

// One fixture for each number of files, made on first use and removed at the end of main (not
// by static destruction, which may come after the host file manager's).
std::map<int, std::unique_ptr<Fixture>> &fixtures() {
    static auto *made = new std::map<int, std::unique_ptr<Fixture>>(); // kept for the life of the process
    return *made;
}
Fixture &fixture(int files = kFiles) {
    auto &f = fixtures()[files];
    if (!f) f = std::make_unique<Fixture>(files);
    return *f;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each way of archiving below makes the 10,000 fresh files outside its timed part and returns
// the seconds of that part, or a negative value with `failure` set.

// backupFile of each file through a container file manager; a new container object each time,
// so it archives into a fresh archive folder. With `oneRun` the calls are made within one run of
// the container (as an action's performWithContainer, a script or a creation makes it), else each
// call is an operation of its own.
double timeBackupFileWith(Fixture &f, bool oneRun, std::string &failure) {
    f.clear();
    f.makeFiles();
    ErrorRef error;
    auto container = ORLMutableContainer::containerAtPath(f.home, f.containerPath, nullptr, &error);
    if (!container) {
        failure = "cannot open the container: " + error->summary();
        return -1;
    }
    auto fm = std::make_unique<ORLContainerFileManager>(container);
    const auto start = Clock::now();
    {
        std::unique_ptr<orl::ContainerRun> run;
        if (oneRun) run = std::make_unique<orl::ContainerRun>(*container, *fm);
        for (const auto &name : f.names) {
            if (!container->backupFile(orl::URL::fileURLWithPath(f.source + "/" + name), *fm, &error)) {
                failure = "backupFile failed: " + error->summary();
                return -1;
            }
        }
    }
    // Letting go of the container (closing what it keeps open) is part of the work.
    fm.reset();
    container.reset();
    return secondsSince(start);
}

double timeBackupFileInOneRun(Fixture &f, std::string &failure) {
    return timeBackupFileWith(f, true, failure);
}
double timeBackupFile(Fixture &f, std::string &failure) {
    return timeBackupFileWith(f, false, failure);
}

// Floor: renameat(2) of each file between the source folder's descriptor and that of a folder at
// the archive's depth (OldData/<stamp>/Library/Caches/files), both opened once per iteration.
double timeRenameatLoop(Fixture &f, std::string &failure) {
    const std::string destination = f.containerPath + "/OldData/floor/Library/Caches/files";
    f.clear();
    f.makeFiles();
    const auto start = Clock::now();
    HostFileManager::defaultManager()->createDirectory(destination, true, std::nullopt);
    int from = open(f.source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int to = open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = true;
    for (const auto &name : f.names) {
        if (renameat(from, name.c_str(), to, name.c_str()) != 0) {
            ok = false;
            break;
        }
    }
    close(from);
    close(to);
    const double seconds = secondsSince(start);
    if (ok) return seconds;
    failure = "renameat failed";
    return -1;
}

// A second floor: the system calls a race-proof archive cannot do without, made directly. Per
// file the source folder is resolved beneath the container's descriptor (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), the item is examined in it (fstatat), renamed (renameat2
// RENAME_NOREPLACE) and the folder's descriptor closed.
double timeContainedRenameLoop(Fixture &f, std::string &failure) {
    const std::string destination = f.containerPath + "/OldData/floor/Library/Caches/files";
    const std::string relative = "Data/Library/Caches/files";
    f.clear();
    f.makeFiles();
    const auto start = Clock::now();
    HostFileManager::defaultManager()->createDirectory(destination, true, std::nullopt);
    int container = open(f.containerPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int to = open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = true;
    for (const auto &name : f.names) {
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        int from = static_cast<int>(syscall(SYS_openat2, container, relative.c_str(), &how, sizeof how));
        struct stat st {};
        if (from < 0 || fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) {
            if (from >= 0) close(from);
            ok = false;
            break;
        }
        close(from);
    }
    close(container);
    close(to);
    const double seconds = secondsSince(start);
    if (ok) return seconds;
    failure = "contained rename failed";
    return -1;
}

using Way = double (*)(Fixture &, std::string &);

void runWay(benchmark::State &state, Way way) {
    auto &f = fixture();
    for (auto _ : state) {
        std::string failure;
        const double seconds = way(f, failure);
        if (seconds < 0) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_BackupFileInOneRun(benchmark::State &state) {
    runWay(state, timeBackupFileInOneRun);
}
void BM_BackupFile(benchmark::State &state) {
    runWay(state, timeBackupFile);
}
void BM_RenameatLoop(benchmark::State &state) {
    runWay(state, timeRenameatLoop);
}
void BM_ContainedRenameLoop(benchmark::State &state) {
    runWay(state, timeContainedRenameLoop);
}

// Ways side by side over the fixture of `files` files: the load of a shared machine drifts over a
// run, so every iteration archives once in each way, in an order that rotates from iteration to
// iteration, and the rows' ratios come from the counters (`names`, one per way) of these.
template <size_t N>
void alternate(benchmark::State &state, int files, const Way (&ways)[N], const char *const (&names)[N]) {
    auto &f = fixture(files);
    double total[N] = {};
    size_t first = 0;
    for (auto _ : state) {
        for (size_t turn = 0; turn < N; ++turn) {
            const size_t which = (first + turn) % N;
            std::string failure;
            const double seconds = ways[which](f, failure);
            if (seconds < 0) {
                state.SkipWithError(failure.c_str());
                return;
            }
            total[which] += seconds;
        }
        first = (first + 1) % N;
    }
    for (size_t i = 0; i < N; ++i)
        state.counters[names[i]] = benchmark::Counter(total[i], benchmark::Counter::kAvgIterations);
}

void BM_AlternatingArchives(benchmark::State &state) {
    const Way ways[] = {timeBackupFileInOneRun, timeBackupFile, timeRenameatLoop, timeContainedRenameLoop};
    const char *const names[] = {"one_run_s", "library_s", "renameat_s", "contained_s"};
    alternate(state, kFiles, ways, names);
}

void BM_AlternatingManyArchives(benchmark::State &state) {
    const Way ways[] = {timeBackupFileInOneRun, timeRenameatLoop};
    const char *const names[] = {"one_run_s", "renameat_s"};
    alternate(state, kManyFiles, ways, names);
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

BENCHMARK(BM_BackupFileInOneRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_BackupFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_RenameatLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ContainedRenameLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_AlternatingArchives)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_AlternatingManyArchives)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_MvAllAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The rows from the alternating runs (the separate runs above stay as further columns).
    const auto &counters = reporter.counters["BM_AlternatingArchives"];
    if (counters.count("one_run_s") && counters.count("library_s") && counters.count("renameat_s") &&
        counters.count("contained_s")) {
        orl::bench::addRow("archive 10,000 files in one run (backupFile) vs renameat loop",
                           counters.at("one_run_s"), counters.at("renameat_s"), {.maxRatio = 1.05});
        orl::bench::addRow("archive 10,000 files, a call each (backupFile) vs renameat loop",
                           counters.at("library_s"), counters.at("renameat_s"), {.maxRatio = 1.2});
        orl::bench::addRow("archive 10,000 files, a call each vs race-proof system calls",
                           counters.at("library_s"), counters.at("contained_s"), {});
    }
    const auto &many = reporter.counters["BM_AlternatingManyArchives"];
    if (many.count("one_run_s") && many.count("renameat_s"))
        orl::bench::addRow("archive 100,000 files in one run (backupFile) vs renameat loop",
                           many.at("one_run_s"), many.at("renameat_s"), {.maxRatio = 1.05});
    fixtures().clear();
    benchmark::Shutdown();
    return 0;
}
