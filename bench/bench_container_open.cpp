// Opening an existing container by signing identifier, next to its floor, for two files: binary
// metadata of a few hundred bytes (one requirement, a sandbox profile and its validation
// information) in a home two folders deep, and the smallest valid file, "Version" and "Identity"
// only, as the library's writer writes it (binary), in a home three folders deep.
// Floor: open, read, plist_from_memory and plist_free of that same file, done directly with libplist.
//
// A second reference adds the system calls that every opening makes besides reading the file: the
// file's status (fstat, for the size bound and the regular-file check) and the status of "Data"
// (stat), so that what remains between it and the opening is the library's own work. (The home
// directory's real path is resolved only when a caller asks for it, not by the opening.)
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

constexpr const char *kSigningId = "com.example.BenchmarkApp";
constexpr const char *kMinimalSigningId = "com.example.Minimal";

struct Fixture {
    std::string signingId;
    std::string home;
    std::string metadataPath;
    size_t metadataSize = 0;
};

// The folder that holds every fixture: $ORL_BENCH_DIR (else /tmp)/orl-bench-XXXXXX.
const std::string &benchRoot() {
    static const std::string root = [] {
        const char *base = std::getenv("ORL_BENCH_DIR");
        std::string templ = std::string(base ? base : "/tmp") + "/orl-bench-XXXXXX";
        if (!mkdtemp(templ.data())) std::abort();
        return templ;
    }();
    return root;
}

// The container of `signingId` under `home`, with "Data" and `metadata` written in binary, as the
// library's writer writes it.
Fixture makeFixture(const std::string &signingId, const std::string &home,
                    const orl::PlistDictionary &metadata) {
    Fixture f;
    f.signingId = signingId;
    f.home = home;
    std::string container = home + "/Library/Containers/" + signingId;
    std::filesystem::create_directories(container + "/Data");
    auto bytes = orl::PropertyList::toData(orl::PlistValue(metadata), orl::PlistFormat::Binary);
    f.metadataPath = container + "/Container.plist";
    int fd = open(f.metadataPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!bytes || fd < 0 || write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()))
        std::abort();
    close(fd);
    f.metadataSize = bytes->size();
    return f;
}

orl::PlistData requirementDataFor(const char *signingId) {
    orl::SignerPublicKey key;
    key.fill(0x5a);
    return orl::BundleRequirement::requirementForSigner(signingId, key)->data();
}

// A few hundred bytes: one requirement, a sandbox profile and its validation information; the
// home is the root itself.
const Fixture &fixture() {
    static const Fixture f = [] {
        const std::string &home = benchRoot();
        orl::PlistDictionary info{
            {"Parameters", orl::PlistValue(orl::PlistDictionary{
                               {"_HOME", orl::PlistValue(home)},
                               {"application_bundle", orl::PlistValue("file:///opt/apps/BenchmarkApp.app/")},
                           })}};
        orl::PlistDictionary metadata{
            {kORLContainerVersionKey, orl::PlistValue(int64_t(2))},
            {kORLContainerIdentityKey,
             orl::PlistValue(orl::PlistArray{orl::PlistValue(requirementDataFor(kSigningId))})},
            {kORLContainerSandboxProfileDataKey, orl::PlistValue(orl::PlistData(64, 0x42))},
            {kORLContainerSandboxProfileDataValidationInfoKey, orl::PlistValue(info)},
        };
        return makeFixture(kSigningId, home, metadata);
    }();
    return f;
}

// The smallest valid file, "Version" and "Identity" with one requirement, in a home one folder
// below the root.
const Fixture &minimalFixture() {
    static const Fixture f = [] {
        orl::PlistDictionary metadata{
            {kORLContainerVersionKey, orl::PlistValue(int64_t(2))},
            {kORLContainerIdentityKey,
             orl::PlistValue(orl::PlistArray{orl::PlistValue(requirementDataFor(kMinimalSigningId))})},
        };
        return makeFixture(kMinimalSigningId, benchRoot() + "/home", metadata);
    }();
    return f;
}

// The number of folders in an absolute path: /tmp/a/home has three.
size_t depthOf(const std::string &path) {
    size_t depth = 0;
    for (size_t i = 0; i + 1 < path.size(); ++i)
        if (path[i] == '/' && path[i + 1] != '/') ++depth;
    return depth;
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
        int fd = open(f.metadataPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        ssize_t n = fd >= 0 && fstat(fd, &st) == 0 ? read(fd, buffer.data(), buffer.size()) : -1;
        if (fd >= 0) close(fd);
        bool dataOk = stat(data.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        plist_t root = nullptr;
        if (n > 0) plist_from_memory(buffer.data(), static_cast<uint32_t>(n), &root);
        if (!root || !dataOk) {
            state.SkipWithError("read or parse failed");
            break;
        }
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
}

// The opening and the floor, one of each per iteration and timed separately (in alternating
// order), so that drift over the run (other load on the machine) falls on both alike.
void alternateOpenAndFloor(benchmark::State &state, const Fixture &f) {
    using Clock = std::chrono::steady_clock;
    ORLContainer::containerForAppSigningId(f.signingId, f.home);
    std::vector<char> buffer(64 * 1024);
    double openSeconds = 0, floorSeconds = 0;
    bool openFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool open = (turn == 0) == openFirst;
            const auto start = Clock::now();
            bool ok;
            if (open) {
                ok = ORLContainer::containerForAppSigningId(f.signingId, f.home) != nullptr;
            } else {
                int fd = ::open(f.metadataPath.c_str(), O_RDONLY | O_CLOEXEC);
                ssize_t n = fd >= 0 ? read(fd, buffer.data(), buffer.size()) : -1;
                if (fd >= 0) close(fd);
                plist_t root = nullptr;
                if (n > 0) plist_from_memory(buffer.data(), static_cast<uint32_t>(n), &root);
                ok = root != nullptr;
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
    state.counters["open_s"] = benchmark::Counter(openSeconds, benchmark::Counter::kAvgIterations);
    state.counters["floor_s"] = benchmark::Counter(floorSeconds, benchmark::Counter::kAvgIterations);
    state.counters["metadata_bytes"] = static_cast<double>(f.metadataSize);
}

void BM_AlternatingOpenAndFloor(benchmark::State &state) {
    alternateOpenAndFloor(state, fixture());
}

void BM_AlternatingMinimalOpenAndFloor(benchmark::State &state) {
    alternateOpenAndFloor(state, minimalFixture());
}

BENCHMARK(BM_ContainerOpen);
BENCHMARK(BM_ReadAndParseFloor);
BENCHMARK(BM_ReadAndParseWithOpeningsSystemCalls);
BENCHMARK(BM_AlternatingOpenAndFloor)->MinTime(1.0);
BENCHMARK(BM_AlternatingMinimalOpenAndFloor)->MinTime(1.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto open = reporter.secondsOf("BM_ContainerOpen");
    auto withCalls = reporter.secondsOf("BM_ReadAndParseWithOpeningsSystemCalls");
    auto pairedRow = [&](const char *benchmark, const std::string &row, double aim) {
        const auto &paired = reporter.counters[benchmark];
        if (paired.count("open_s") && paired.count("floor_s"))
            orl::bench::addRow(row, paired.at("open_s"), paired.at("floor_s"), {.maxRatio = aim});
    };
    pairedRow("BM_AlternatingOpenAndFloor",
              "open a container (" + std::to_string(fixture().metadataSize) + "-byte binary metadata)", 1.5);
    pairedRow("BM_AlternatingMinimalOpenAndFloor",
              "open a container (" + std::to_string(minimalFixture().metadataSize) +
                  "-byte Version and Identity, home " + std::to_string(depthOf(minimalFixture().home)) +
                  " folders deep)",
              1.6);
    if (open && withCalls)
        orl::bench::addRow("open a container vs floor + its system calls", *open, *withCalls, {});
    benchmark::Shutdown();
    std::filesystem::remove_all(benchRoot());
    return 0;
}
