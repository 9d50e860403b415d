// Opening an existing container by signing identifier (binary metadata of a few hundred bytes, one
// requirement), next to its floor.
// Floor: open, read, plist_from_memory and plist_free of that same file, done directly with libplist.
//
// A second reference adds the system calls that every opening makes besides reading the file:
// the real path of the home directory (realpath), the file's status (fstat, for the size bound
// and the regular-file check) and the status of "Data" (stat), so that what remains between it
// and the opening is the library's own work.
#include <orl/BundleRequirement.h>
#include <orl/ORLContainer.h>
#include <orl/PropertyList.h>

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <plist/plist.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Names the container's folder and also goes into the requirement stored in its metadata, so that
// both speak of the same application.
constexpr const char *kSigningId = "com.example.BenchmarkApp";

// metadataPath lets the floors read the very file that the library opens, which keeps the
// comparison fair.
struct Fixture {
    std::string home;
    std::string metadataPath;
    size_t metadataSize = 0;
};

// Writes the container by hand, as a folder and a metadata file, so no bundle has to be signed to
// measure an opening. It is built once, on the first call, which the benchmarks make before their
// loops.
const Fixture &fixture() {
    static Fixture f = [] {
        Fixture f;
        const char *base = std::getenv("ORL_BENCH_DIR");
        std::string templ = std::string(base ? base : "/tmp") + "/orl-bench-XXXXXX";
        f.home = mkdtemp(templ.data());
        std::string container = f.home + "/Library/Containers/" + kSigningId;
        // Makes the parent folders as well. Data has to exist, because an opening looks at its
        // status.
        std::filesystem::create_directories(container + "/Data");

        orl::SignerPublicKey key;
        // A fixed pattern instead of a generated key: nothing is signed with it here, and it
        // brings no random bytes into the metadata.
        key.fill(0x5a);
        auto requirement = orl::BundleRequirement::requirementForSigner(kSigningId, key);
        // The home path is stored in the metadata, so a longer ORL_BENCH_DIR makes the file, and
        // with it the parsing on both sides, slightly larger.
        orl::PlistDictionary info{
            {"Parameters", orl::PlistValue(orl::PlistDictionary{
                               {"_HOME", orl::PlistValue(f.home)},
                               {"application_bundle", orl::PlistValue("file:///opt/apps/BenchmarkApp.app/")},
                           })}};
        orl::PlistDictionary metadata{
            {kORLContainerVersionKey, orl::PlistValue(int64_t(2))},
            {kORLContainerIdentityKey,
             orl::PlistValue(orl::PlistArray{orl::PlistValue(requirement->data())})},
            {kORLContainerSandboxProfileDataKey, orl::PlistValue(orl::PlistData(64, 0x42))},
            {kORLContainerSandboxProfileDataValidationInfoKey, orl::PlistValue(info)},
        };
        auto bytes = orl::PropertyList::toData(orl::PlistValue(metadata), orl::PlistFormat::Binary);
        f.metadataPath = container + "/Container.plist";
        int fd = open(f.metadataPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A short write counts as a failure too, since a cut-off file would not parse. It aborts
        // because each benchmark depends on this file.
        if (fd < 0 || write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()))
            std::abort();
        close(fd);
        // Reported as the metadata_bytes counter. The 395 bytes in main's table label are fixed
        // text, so compare the two after changing the metadata.
        f.metadataSize = bytes->size();
        return f;
    }();
    return f;
}

void BM_ContainerOpen(benchmark::State &state) {
    const Fixture &f = fixture();
    ORLContainer::containerForAppSigningId(kSigningId, f.home); // loads the shared schema once
    for (auto _ : state) {
        ErrorRef error;
        auto container = ORLContainer::containerForAppSigningId(kSigningId, f.home, &error);
        if (!container) {
            state.SkipWithError(error ? error->summary().c_str() : "open failed");
            break;
        }
        // Uses a value from the opened container, so that the compiler has to keep the result.
        benchmark::DoNotOptimize(container->version());
    }
    state.counters["metadata_bytes"] = static_cast<double>(f.metadataSize);
}

void BM_ReadAndParseFloor(benchmark::State &state) {
    const Fixture &f = fixture();
    // Allocated once, outside the timing. At 65,536 bytes it takes the metadata of a few hundred
    // bytes in a single read; a file larger than the buffer would be cut off.
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        int fd = open(f.metadataPath.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, buffer.data(), buffer.size()) : -1;
        if (fd >= 0) close(fd);
        // Starts as null because parsing is skipped when the open or read failed or the file was
        // empty. One test of root then covers all these cases.
        plist_t root = nullptr;
        if (n > 0) plist_from_memory(buffer.data(), static_cast<uint32_t>(n), &root);
        if (!root) {
            state.SkipWithError("read or parse failed");
            break;
        }
        benchmark::DoNotOptimize(root);
        // Freeing the tree belongs to the floor and is timed; without it each iteration would also
        // leak one tree.
        plist_free(root);
    }
    state.counters["metadata_bytes"] = static_cast<double>(f.metadataSize);
}

void BM_ReadAndParseWithOpeningsSystemCalls(benchmark::State &state) {
    const Fixture &f = fixture();
    std::string data = f.home + "/Library/Containers/" + kSigningId + "/Data";
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        // With a null second argument realpath allocates the result itself, so it is released with
        // free below.
        char *home = realpath(f.home.c_str(), nullptr);
        // O_NONBLOCK keeps open from waiting if the path were a FIFO; for a regular file it
        // changes nothing.
        int fd = open(f.metadataPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        // The && makes fstat run before read, and a failure of either open or fstat gives n = -1,
        // which skips the parsing.
        ssize_t n = fd >= 0 && fstat(fd, &st) == 0 ? read(fd, buffer.data(), buffer.size()) : -1;
        if (fd >= 0) close(fd);
        // Reuses st, which is fine because nothing needs the file's status from fstat any more.
        bool dataOk = stat(data.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        plist_t root = nullptr;
        if (n > 0) plist_from_memory(buffer.data(), static_cast<uint32_t>(n), &root);
        if (!root || !home || !dataOk) {
            state.SkipWithError("read or parse failed");
            break;
        }
        benchmark::DoNotOptimize(root);
        plist_free(root);
        std::free(home);
    }
}

// The opening and the floor, one of each per iteration and timed separately (in alternating
// order), so that drift over the run (other load on the machine) falls on both alike.
void BM_AlternatingOpenAndFloor(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    const Fixture &f = fixture();
    // An untimed first opening, as in BM_ContainerOpen, so that loading the schema does not count
    // against the library's side.
    ORLContainer::containerForAppSigningId(kSigningId, f.home);
    std::vector<char> buffer(64 * 1024);
    double openSeconds = 0, floorSeconds = 0;
    bool openFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            // This variable hides the system call of the same name, which is why the floor below
            // has to write ::open. With openFirst true, turn 0 is the library and turn 1 the
            // floor; after the flip it is the other way round.
            const bool open = (turn == 0) == openFirst;
            const auto start = Clock::now();
            bool ok;
            if (open) {
                ok = ORLContainer::containerForAppSigningId(kSigningId, f.home) != nullptr;
            } else {
                int fd = ::open(f.metadataPath.c_str(), O_RDONLY | O_CLOEXEC);
                ssize_t n = fd >= 0 ? read(fd, buffer.data(), buffer.size()) : -1;
                if (fd >= 0) close(fd);
                plist_t root = nullptr;
                if (n > 0) plist_from_memory(buffer.data(), static_cast<uint32_t>(n), &root);
                ok = root != nullptr;
                // ok is set before the tree goes away. plist_free accepts null, so a failed parse
                // needs no test of its own.
                plist_free(root);
            }
            (open ? openSeconds : floorSeconds) +=
                std::chrono::duration<double>(Clock::now() - start).count();
            if (!ok) {
                state.SkipWithError("open or floor failed");
                return;
            }
        }
        openFirst = !openFirst;
    }
    // Averages per iteration, in seconds. They are set only after a complete run: the return on
    // failure leaves them out, and main then adds no row.
    state.counters["open_s"] = benchmark::Counter(openSeconds, benchmark::Counter::kAvgIterations);
    state.counters["floor_s"] = benchmark::Counter(floorSeconds, benchmark::Counter::kAvgIterations);
}

// Registered without a fixed iteration count or real time, so the names have no such suffixes and
// main can look up the first and third by their plain function names.
BENCHMARK(BM_ContainerOpen);
BENCHMARK(BM_ReadAndParseFloor);
BENCHMARK(BM_ReadAndParseWithOpeningsSystemCalls);
BENCHMARK(BM_AlternatingOpenAndFloor)->MinTime(1.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The result may be empty, for instance when a filter left the benchmark out, so it is tested
    // below before it is dereferenced.
    auto open = reporter.secondsOf("BM_ContainerOpen");
    auto withCalls = reporter.secondsOf("BM_ReadAndParseWithOpeningsSystemCalls");
    const auto &paired = reporter.counters["BM_AlternatingOpenAndFloor"];
    if (paired.count("open_s") && paired.count("floor_s"))
        orl::bench::addRow("open a container (395-byte binary metadata)", paired.at("open_s"),
                           paired.at("floor_s"), {.maxRatio = 1.8});
    // Compares two separate runs, so drift can affect it, and no maximum ratio is given. The row
    // shows how much of an opening is left once its system calls are counted.
    if (open && withCalls)
        orl::bench::addRow("open a container vs floor + its system calls", *open, *withCalls, {});
    benchmark::Shutdown();
    // Home is the temporary folder itself, so this removes the whole fixture.
    std::filesystem::remove_all(fixture().home);
    return 0;
}
