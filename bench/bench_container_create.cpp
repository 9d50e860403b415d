// Creating a container with the personal schema and migrating 50, 1,000 and 10,000 preference
// files into it, next to the floor: the same folders, links and backup exclusions made with direct
// system calls under the container directory's flock, the files moved with renameat, and the
// metadata written durably twice (a temporary file, fsync, rename): once as "pending" before the
// moves (with an fsync of the folder) and once after them. The rise of the peak resident size of a
// creation that migrates 100,000 files, next to the floor's, measured in a child process of its
// own. And opening an existing container through the option logic (options Create and Upgrade,
// which find it and leave it alone) next to the read-only opening, and next to the read-only
// opening preceded by the status call of the container directory that a writable opening makes for
// its owner-access repair.
#include <orl/BundleSigner.h>
#include <orl/CodeIdentity.h>
#include <orl/HostFileManager.h>
#include <orl/ORLContainer.h>
#include <orl/ORLMutableContainer.h>
#include <orl/ORLPersonalContainerSchema.h>
#include <orl/SignerTrustStore.h>

#include "PersonalLayoutFloor.h"
#include "ProcessMemory.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr int kPreferenceFiles = 50;
constexpr int kMemoryPreferenceFiles = 100000;
constexpr const char *kBundleId = "com.example.BenchApp";

// home, container, the signed bundle and the trust store folders all lie below top, so removing
// top clears the whole setup.
struct Fixture {
    std::string top, home, container;
    CodeIdentityRef identity;
};

// Built on the first call and kept for the whole run. The benchmarks call it before their loops,
// so the setup is not timed. A failed signing or pinning step aborts, since no benchmark here
// could give a useful number without the identity.
const Fixture &fixture() {
    static Fixture f = [] {
        Fixture f;
        const char *base = std::getenv("ORL_BENCH_DIR");
        std::string templ = std::string(base ? base : "/tmp") + "/orl-bench-create-XXXXXX";
        f.top = mkdtemp(templ.data());
        f.home = f.top + "/home";
        std::filesystem::create_directories(f.home + "/Library/Preferences");
        const orl::URL bundle = orl::URL::fileURLWithPath(f.top + "/BenchApp.app");
        orl::BundleSigningOptions options;
        options.entitlements.set(orl::kAppSandboxEntitlement, orl::PlistValue(true));
        if (!orl::BundleSigner::createBundle(bundle, kBundleId) ||
            !orl::BundleSigner::signBundle(bundle, options))
            std::abort();
        auto code = StaticCodeIdentity::createWithURL(bundle);
        if (!code) std::abort();
        f.identity = code;
        // Creation migrates only for a trusted signer: pin the bundle in a trust store of our own.
        setenv("XDG_CONFIG_HOME", (f.top + "/config").c_str(), 1);
        // Both redirections come before addAdHocPin, so that the trust store already points below
        // top when the pin is added and the user's own settings are left alone.
        orl::SignerTrustStore::setSystemDirectoryOverride(f.top + "/system-trust");
        if (!orl::SignerTrustStore::addAdHocPin(*code, orl::TrustScope::User)) std::abort();
        // createDirectly builds at this path, and it has to lie under Library/Containers because
        // reset clears that folder between creations.
        f.container = f.home + "/Library/Containers/" + kBundleId;
        return f;
    }();
    return f;
}

void writePreferences(const Fixture &f, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string path =
            f.home + "/Library/Preferences/" + kBundleId + "." + std::to_string(i) + ".plist";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, "<plist/>", 8) != 8) std::abort();
        close(fd);
    }
}

void reset(const Fixture &f, int count = kPreferenceFiles) {
    std::filesystem::remove_all(f.home + "/Library/Containers");
    writePreferences(f, count);
}

// Writes `metadata` as "Container.plist" in the container directory `dir` (a read-only descriptor)
// through a temporary file synchronized before its rename, and the folder after the rename when
// `syncFolder`.
bool saveDirectly(int dir, const std::vector<uint8_t> &metadata, bool syncFolder) {
    int fd = openat(dir, ".Container.plist.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 &&
              write(fd, metadata.data(), metadata.size()) == static_cast<ssize_t>(metadata.size()) &&
              fsync(fd) == 0;
    if (fd >= 0) close(fd);
    ok = ok && renameat(dir, ".Container.plist.tmp", dir, "Container.plist") == 0;
    return ok && (!syncFolder || fsync(dir) == 0);
}

// The floor's work, once: false when a step failed. What any sound creation has to do: the
// container directory locked against a second writer (flock on the directory), the metadata
// saved durably as "pending" before anything moves (a creation cut short is finished by the next
// one), the layout, the moves, and the metadata saved again once they are done (its file
// synchronized before the rename; the folder need not be, since a lost rename leaves the
// durable "pending" file, which the next creation finishes).
bool createDirectly(const Fixture &f, const std::vector<uint8_t> &metadata, int count = kPreferenceFiles) {
    bool ok =
        mkdir((f.home + "/Library/Containers").c_str(), 0700) == 0 && mkdir(f.container.c_str(), 0700) == 0;
    int dir = open(f.container.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && flock(dir, LOCK_EX) == 0;
    ok = ok && saveDirectly(dir, metadata, true);
    ok = ok && mkdirat(dir, "Data", 0700) == 0;
    int data = ok ? openat(dir, "Data", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    ok = ok && data >= 0;
    ok = ok && orl::bench::makePersonalLayoutDirectly(data);
    int prefs = open((f.home + "/Library/Preferences").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int into = openat(data, "Library/Preferences", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(kBundleId) + "." + std::to_string(i) + ".plist";
        ok = ok && renameat2(prefs, name.c_str(), into, name.c_str(), RENAME_NOREPLACE) == 0;
    }
    close(prefs);
    close(into);
    close(data);
    ok = ok && saveDirectly(dir, metadata, false);
    if (dir >= 0) close(dir);
    return ok;
}

// The library's creation, once: the reason when it failed or did not migrate.
std::optional<std::string> createWithLibrary(const Fixture &f) {
    ErrorRef error;
    auto c = ORLMutableContainer::containerForCodeIdentity(f.identity, f.home,
                                                           ORLMutableContainerOptionCreate, &error);
    if (!c) return error ? error->summary() : "create failed";
    // A container whose migration was skipped counts as a failure: it would have done less work
    // than the floor, and the ratio would look better than it is.
    if (c->migrationSkippedReason()) return *c->migrationSkippedReason();
    return std::nullopt;
}

void BM_CreateWithMigration(benchmark::State &state) {
    const Fixture &f = fixture();
    // Fetches the shared schema before the loop, so that preparing it does not fall into the first
    // timed creation.
    ORLPersonalContainerSchema::sharedSchema();
    for (auto _ : state) {
        // Deleting the old container and writing 50 files is not part of a creation, so the clock
        // stands still for it.
        state.PauseTiming();
        reset(f);
        state.ResumeTiming();
        if (auto failure = createWithLibrary(f)) {
            state.SkipWithError(failure->c_str());
            break;
        }
    }
}

void BM_DirectCreateFloor(benchmark::State &state) {
    const Fixture &f = fixture();
    // Filler of 300 bytes: the floor only writes it and does not parse it, so the content does not
    // matter, just the amount.
    const std::vector<uint8_t> metadata(300, 0x42);
    for (auto _ : state) {
        state.PauseTiming();
        reset(f);
        state.ResumeTiming();
        if (!createDirectly(f, metadata)) {
            state.SkipWithError("direct creation failed");
            break;
        }
    }
}

// The creation and the floor, one of each per iteration (in alternating order, each after its own
// untimed reset) and timed separately, so that drift over the run (other load on the machine)
// falls on both alike.
// The argument is the number of preference files.
void BM_AlternatingCreateAndFloor(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    const Fixture &f = fixture();
    const int count = static_cast<int>(state.range(0));
    ORLPersonalContainerSchema::sharedSchema();
    const std::vector<uint8_t> metadata(300, 0x42);
    double createSeconds = 0, floorSeconds = 0;
    bool createFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool library = (turn == 0) == createFirst;
            reset(f, count);
            const auto start = Clock::now();
            std::optional<std::string> failure;
            if (library)
                failure = createWithLibrary(f);
            else if (!createDirectly(f, metadata, count))
                failure = "direct creation failed";
            (library ? createSeconds : floorSeconds) +=
                std::chrono::duration<double>(Clock::now() - start).count();
            if (failure) {
                state.SkipWithError(failure->c_str());
                return;
            }
        }
        createFirst = !createFirst;
    }
    state.counters["create_s"] = benchmark::Counter(createSeconds, benchmark::Counter::kAvgIterations);
    state.counters["floor_s"] = benchmark::Counter(floorSeconds, benchmark::Counter::kAvgIterations);
}

void BM_OpenThroughOptionLogic(benchmark::State &state) {
    const Fixture &f = fixture();
    // Starts from nothing and creates the container once, outside the timing, so that each timed
    // call finds an existing one. That container stays in place for BM_OpenWritable and
    // BM_OpenReadOnly, which create none themselves.
    reset(f);
    if (!ORLMutableContainer::containerForCodeIdentity(f.identity, f.home, ORLMutableContainerOptionCreate))
        std::abort();
    for (auto _ : state) {
        ErrorRef error;
        auto c = ORLMutableContainer::containerForCodeIdentity(
            f.identity, f.home, ORLMutableContainerOptionCreate | ORLMutableContainerOptionUpgrade, &error);
        // A newly created container is an error here: the time would then be that of a creation,
        // not of an opening.
        if (!c || c->isNewlyCreatedContainer()) {
            state.SkipWithError(error ? error->summary().c_str() : "open failed");
            break;
        }
    }
}

// The writable opening without options: what the option logic adds to it is the check of two bits.
void BM_OpenWritable(benchmark::State &state) {
    // There is no reset or creation here: this opens the container left by the benchmark
    // registered before it.
    const Fixture &f = fixture();
    for (auto _ : state) {
        ErrorRef error;
        auto c = ORLMutableContainer::containerForCodeIdentity(f.identity, f.home, &error);
        if (!c) {
            state.SkipWithError(error ? error->summary().c_str() : "open failed");
            break;
        }
    }
}

// Uses the same leftover container as BM_OpenWritable. Main sets its time against both the option
// logic and the writable opening's figures, so all three should see the same container.
void BM_OpenReadOnly(benchmark::State &state) {
    const Fixture &f = fixture();
    for (auto _ : state) {
        ErrorRef error;
        auto c = ORLContainer::containerForCodeIdentity(f.identity, f.home, &error);
        if (!c) {
            state.SkipWithError(error ? error->summary().c_str() : "open failed");
            break;
        }
    }
}

// The opening through the option logic and the read-only opening, one of each per iteration (in
// alternating order) and timed separately. With the argument 1 the read-only opening is preceded
// by the one system call that only a writable opening makes: the status of the container directory
// for the owner-access repair (what remains between the two is the library's own work).
void BM_AlternatingOptionLogicAndReadOnly(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    const Fixture &f = fixture();
    const bool withStatus = state.range(0) == 1;
    double optionSeconds = 0, readOnlySeconds = 0;
    bool optionFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool option = (turn == 0) == optionFirst;
            const auto start = Clock::now();
            bool ok;
            if (option) {
                auto c = ORLMutableContainer::containerForCodeIdentity(
                    f.identity, f.home, ORLMutableContainerOptionCreate | ORLMutableContainerOptionUpgrade);
                ok = c && !c->isNewlyCreatedContainer();
            } else {
                struct statx stx {};
                ok = !withStatus || ::statx(AT_FDCWD, f.container.c_str(), AT_SYMLINK_NOFOLLOW,
                                            STATX_TYPE | STATX_MODE | STATX_NLINK, &stx) == 0;
                ok = ORLContainer::containerForCodeIdentity(f.identity, f.home) != nullptr && ok;
            }
            (option ? optionSeconds : readOnlySeconds) +=
                std::chrono::duration<double>(Clock::now() - start).count();
            if (!ok) {
                state.SkipWithError("open failed");
                return;
            }
        }
        optionFirst = !optionFirst;
    }
    state.counters["option_s"] = benchmark::Counter(optionSeconds, benchmark::Counter::kAvgIterations);
    state.counters["read_only_s"] = benchmark::Counter(readOnlySeconds, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_CreateWithMigration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_DirectCreateFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_OpenThroughOptionLogic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_OpenWritable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_OpenReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_AlternatingCreateAndFloor)
    ->Arg(kPreferenceFiles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);
BENCHMARK(BM_AlternatingCreateAndFloor)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);
BENCHMARK(BM_AlternatingCreateAndFloor)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);
BENCHMARK(BM_AlternatingOptionLogicAndReadOnly)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5000);

// Gives 0 for a benchmark that has no result, for instance one excluded by a filter. The callers
// test for more than 0, which covers the missing result and the division at once.
double find(const orl::bench::RatioReporter &r, const std::string &name) {
    auto it = r.seconds.find(name);
    return it == r.seconds.end() ? 0 : it->second;
}

using orl::bench::statusBytes;

// The rise of the peak resident size while a child process creates the container with
// `kMemoryPreferenceFiles` preference files to migrate (through the library, or the floor's
// direct calls), or absent. The child warms up with one creation of a few files first, so that
// what the libraries load once is not counted.
std::optional<size_t> peakRiseOfCreation(const Fixture &f, bool library) {
    reset(f, kPreferenceFiles);
    const std::vector<uint8_t> metadata(300, 0x42);
    return orl::bench::peakRiseInChild(
        [&] {
            const bool warm = library ? !createWithLibrary(f) : createDirectly(f, metadata);
            if (warm) reset(f, kMemoryPreferenceFiles);
            return warm;
        },
        [&] {
            return library ? !createWithLibrary(f) : createDirectly(f, metadata, kMemoryPreferenceFiles);
        });
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double create = find(reporter, "BM_CreateWithMigration/iterations:200/real_time");
    const double floor = find(reporter, "BM_DirectCreateFloor/iterations:200/real_time");
    const double open = find(reporter, "BM_OpenThroughOptionLogic/iterations:2000/real_time");
    const double readOnly = find(reporter, "BM_OpenReadOnly/iterations:2000/real_time");
    if (create > 0 && floor > 0)
        std::printf("create with migration of %d preference files: %.1f us, direct: %.1f us, ratio: %.2f\n",
                    kPreferenceFiles, create * 1e6, floor * 1e6, create / floor);
    const double writable = find(reporter, "BM_OpenWritable/iterations:2000/real_time");
    if (open > 0 && readOnly > 0 && writable > 0)
        std::printf(
            "open through the option logic: %.1f us, writable opening: %.1f us, read-only opening: %.1f us, "
            "ratio option logic/read-only: %.2f, option logic/writable: %.2f\n",
            open * 1e6, writable * 1e6, readOnly * 1e6, open / readOnly, open / writable);
    // The table's rows come from the alternating runs.
    struct Scale {
        int files;
        const char *row;
        orl::bench::Aim aim;
    };
    const Scale scales[] = {
        {kPreferenceFiles, "create a container, migrating 50 preference files", {.maxRatio = 1.3}},
        {1000, "create a container, migrating 1,000 preference files", {}},
        {10000, "create a container, migrating 10,000 preference files", {}},
    };
    for (const auto &scale : scales) {
        const auto &creation =
            reporter.counters["BM_AlternatingCreateAndFloor/" + std::to_string(scale.files)];
        if (!creation.count("create_s") || !creation.count("floor_s")) continue;
        std::printf("alternating, %d files: create %.1f us, direct %.1f us, ratio %.2f\n", scale.files,
                    creation.at("create_s") * 1e6, creation.at("floor_s") * 1e6,
                    creation.at("create_s") / creation.at("floor_s"));
        orl::bench::addRow(scale.row, creation.at("create_s"), creation.at("floor_s"), scale.aim);
    }
    // Memory: only when the creations ran (a filter that leaves them out leaves it out too).
    if (!reporter.counters["BM_AlternatingCreateAndFloor/10000"].empty()) {
        const auto library = peakRiseOfCreation(fixture(), true);
        const auto floor = peakRiseOfCreation(fixture(), false);
        if (library && floor) {
            std::printf("peak RSS rise, creation migrating %d files: %zu bytes, direct: %zu bytes\n",
                        kMemoryPreferenceFiles, *library, *floor);
            orl::bench::addSizeRowWithin("create a container migrating 100,000 files, peak RSS rise",
                                         static_cast<double>(*library), static_cast<double>(*floor),
                                         5.0 * 1024 * 1024);
        } else {
            std::printf("peak RSS rise of a creation could not be measured\n");
        }
    }
    const auto &opening = reporter.counters["BM_AlternatingOptionLogicAndReadOnly/0"];
    if (opening.count("option_s") && opening.count("read_only_s")) {
        const double option = opening.at("option_s"), plain = opening.at("read_only_s");
        std::printf("alternating: option logic %.2f us, read-only %.2f us, ratio %.2f, extra %.2f us\n",
                    option * 1e6, plain * 1e6, option / plain, (option - plain) * 1e6);
        orl::bench::addRow("open through the option logic vs read-only opening", option, plain,
                           {.maxRatio = 1.2});
    }
    const auto &withStatus = reporter.counters["BM_AlternatingOptionLogicAndReadOnly/1"];
    if (withStatus.count("option_s") && withStatus.count("read_only_s")) {
        const double option = withStatus.at("option_s"), plain = withStatus.at("read_only_s");
        std::printf("alternating: option logic %.2f us, container status + read-only %.2f us, ratio %.2f\n",
                    option * 1e6, plain * 1e6, option / plain);
        orl::bench::addRow("open through the option logic vs read-only opening + container status", option,
                           plain, {});
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(fixture().top);
    return 0;
}
