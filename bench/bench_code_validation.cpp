// Validating a 100 MB application bundle against its designated requirement, next to its floor.
// Floor: `openssl dgst -sha256` over the same files, through a shell (a second column: sha256sum).
//
// Validation hashes every file and the canonical listing and checks one Ed25519 signature, so it
// should cost little more than the hashing alone (the aim: at most 1.2 times openssl, which uses
// the CPU's SHA instructions; sha256sum does not, so it is the slower reference).
//
// The bundle is made once in $TMPDIR (ten 10 MB files and a hundred small ones) and removed at the
// end; all measurements read it from the page cache after a warm-up.
//
// A second bundle holds 10,000 small files (1,000 bytes each, in one folder), where the walk's
// bookkeeping per file shows: its validation runs beside an in-process loop that opens each file
// from its folder's descriptor, reads it and hashes it with SHA-256 (libcrypto, as the library),
// alternating iteration by iteration so that the load of a shared machine weighs on both alike.
// That loop is given the names and examines no file; the walk has to list each folder (that is
// how it finds the tree) and examine each file it opens (the mode is part of the digest). A third
// loop, timed in the same rotation, adds just those two (readdir of the folder, an fstat a file),
// so that its row (no aim) shows what the walk's own bookkeeping costs beyond them.
#include <orl/BundleSigner.h>
#include <orl/CodeIdentity.h>

#include "RatioReporter.h"
#include "codesign/Sha256.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sodium.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Fixture {
    std::string root;
    std::string bundle;
    std::vector<std::string> files; // relative to the bundle
    StaticCodeIdentityRef identity;
    CodeRequirementRef requirement;
    // The bundle of many small files.
    std::string smallBundle, smallFolder;
    std::vector<std::string> smallNames; // in smallFolder
    StaticCodeIdentityRef smallIdentity;
    CodeRequirementRef smallRequirement;
};

constexpr int kSmallFiles = 10000;

// Builds nothing itself: the first call gives an empty Fixture whose requirement is not yet set,
// so makeBundle has to finish before a benchmark uses it.
Fixture &fixture() {
    static Fixture f;
    return f;
}

// Needs sodium_init to have run. The one check after the write also catches a failed open, because
// writing to a stream that did not open sets its failure state.
void writeRandom(const std::string &path, size_t size) {
    std::vector<uint8_t> bytes(size);
    randombytes_buf(bytes.data(), bytes.size());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The order matters: the skeleton is created first, then the resource files are added, and only
// then is the bundle signed, so that the signature covers them. A file added after signing would
// not match what was signed.
void makeBundle() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    Fixture &f = fixture();
    const char *tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp. The path must be absolute because the
    // sha256sum command changes folder.
    std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    std::string templ = base + "/orl-bench-XXXXXX";
    // mkdtemp replaces the X characters in templ itself, so templ holds the real path afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    f.root = templ;
    f.bundle = f.root + "/Big.app";
    ErrorRef error;
    if (!orl::BundleSigner::createBundle(orl::URL::fileURLWithPath(f.bundle), "com.example.Big", &error))
        throw std::runtime_error(error->summary());
    fs::create_directories(f.bundle + "/Contents/Resources/small");
    for (int i = 0; i < 10; ++i) {
        std::string rel = "Contents/Resources/large-" + std::to_string(i) + ".bin";
        writeRandom(f.bundle + "/" + rel, 10'000'000);
        f.files.push_back(rel);
    }
    for (int i = 0; i < 100; ++i) {
        std::string rel = "Contents/Resources/small/item-" + std::to_string(i) + ".txt";
        writeRandom(f.bundle + "/" + rel, 1000);
        f.files.push_back(rel);
    }
    f.files.push_back("Contents/Bundle.plist");
    f.files.push_back("Contents/bin/Big");
    orl::BundleSigningOptions options;
    options.entitlements.set(orl::kAppSandboxEntitlement, orl::PlistValue(true));
    options.key = orl::SigningKey::generate();
    if (!orl::BundleSigner::signBundle(orl::URL::fileURLWithPath(f.bundle), options, &error))
        throw std::runtime_error(error->summary());
    f.identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(f.bundle), &error);
    if (!f.identity) throw std::runtime_error(error->summary());
    f.requirement = f.identity->designatedRequirement();
}

void makeSmallFilesBundle() {
    Fixture &f = fixture();
    f.smallBundle = f.root + "/Small.app";
    ErrorRef error;
    if (!orl::BundleSigner::createBundle(orl::URL::fileURLWithPath(f.smallBundle), "com.example.Small",
                                         &error))
        throw std::runtime_error(error->summary());
    f.smallFolder = f.smallBundle + "/Contents/Resources/many";
    fs::create_directories(f.smallFolder);
    for (int i = 0; i < kSmallFiles; ++i) {
        f.smallNames.push_back("item-" + std::to_string(i) + ".txt");
        writeRandom(f.smallFolder + "/" + f.smallNames.back(), 1000);
    }
    orl::BundleSigningOptions options;
    options.entitlements.set(orl::kAppSandboxEntitlement, orl::PlistValue(true));
    options.key = orl::SigningKey::generate();
    if (!orl::BundleSigner::signBundle(orl::URL::fileURLWithPath(f.smallBundle), options, &error))
        throw std::runtime_error(error->summary());
    f.smallIdentity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(f.smallBundle), &error);
    if (!f.smallIdentity) throw std::runtime_error(error->summary());
    f.smallRequirement = f.smallIdentity->designatedRequirement();
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: each small file opened from its folder's descriptor, read and hashed.
double timeSmallFilesLoop(bool &ok) {
    Fixture &f = fixture();
    const auto start = Clock::now();
    int folder = open(f.smallFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = folder >= 0;
    std::vector<uint8_t> buffer(4096);
    orl::Sha256 hash;
    orl::Digest256 digest;
    for (const auto &name : f.smallNames) {
        if (!ok) break;
        int fd = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd < 0 ? -1 : read(fd, buffer.data(), buffer.size());
        if (fd >= 0) close(fd);
        ok = n > 0 && hash.reset();
        hash.update(buffer.data(), static_cast<size_t>(n));
        ok = ok && hash.finish(digest);
        benchmark::DoNotOptimize(digest);
    }
    if (folder >= 0) close(folder);
    return secondsSince(start);
}

// The floor's loop, finding the names by listing the folder and examining each file it opens.
double timeSmallFilesListingLoop(bool &ok) {
    Fixture &f = fixture();
    const auto start = Clock::now();
    DIR *dir = opendir(f.smallFolder.c_str());
    ok = dir != nullptr;
    std::vector<uint8_t> buffer(4096);
    orl::Sha256 hash;
    orl::Digest256 digest;
    size_t files = 0;
    while (ok) {
        struct dirent *entry = readdir(dir);
        if (!entry) break;
        if (entry->d_type != DT_REG) continue;
        int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ssize_t n = ok ? read(fd, buffer.data(), buffer.size()) : -1;
        if (fd >= 0) close(fd);
        ok = n > 0 && hash.reset();
        hash.update(buffer.data(), static_cast<size_t>(n));
        ok = ok && hash.finish(digest);
        benchmark::DoNotOptimize(digest);
        ++files;
    }
    if (dir) closedir(dir);
    ok = ok && files == f.smallNames.size();
    return secondsSince(start);
}

double timeSmallFilesValidation(bool &ok) {
    Fixture &f = fixture();
    const auto start = Clock::now();
    ok = f.smallRequirement->validate(*f.smallIdentity);
    return secondsSince(start);
}

void BM_AlternatingSmallFiles(benchmark::State &state) {
    double library = 0, floor = 0, listingFloor = 0;
    size_t first = 0;
    for (auto _ : state) {
        for (size_t turn = 0; turn < 3; ++turn) {
            bool ok = false;
            switch ((first + turn) % 3) {
            case 0:
                library += timeSmallFilesValidation(ok);
                break;
            case 1:
                floor += timeSmallFilesLoop(ok);
                break;
            default:
                listingFloor += timeSmallFilesListingLoop(ok);
                break;
            }
            if (!ok) {
                state.SkipWithError("validation or a floor's loop failed");
                return;
            }
        }
        first = (first + 1) % 3;
    }
    state.counters["library_s"] = benchmark::Counter(library, benchmark::Counter::kAvgIterations);
    state.counters["floor_s"] = benchmark::Counter(floor, benchmark::Counter::kAvgIterations);
    state.counters["listing_floor_s"] = benchmark::Counter(listingFloor, benchmark::Counter::kAvgIterations);
}

// `program` over every file of the bundle, from the bundle's folder.
std::string hashCommand(const std::string &program) {
    std::string command = "cd '" + fixture().bundle + "' && " + program;
    for (const auto &file : fixture().files)
        command += " '" + file + "'";
    return command + " > /dev/null";
}

void BM_ValidateBundle(benchmark::State &state) {
    Fixture &f = fixture();
    // This first validation is the warm-up and also proves that the bundle is valid; after
    // SkipWithError the loop below does not run.
    if (!f.requirement->validate(*f.identity)) state.SkipWithError("validation failed");
    for (auto _ : state)
        benchmark::DoNotOptimize(f.requirement->validate(*f.identity));
    // Counts the ten large files, 10 x 10,000,000 bytes. The small ones add only 100 x 1000 =
    // 100,000 bytes, 0.1 percent, and are left out in both benchmarks alike.
    state.SetBytesProcessed(int64_t(state.iterations()) * 100'000'000);
}

void runCommand(benchmark::State &state, const std::string &command) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 100'000'000);
}

void BM_OpensslDgstSameFiles(benchmark::State &state) {
    runCommand(state, hashCommand("openssl dgst -sha256"));
}

void BM_Sha256sumSameFiles(benchmark::State &state) {
    runCommand(state, hashCommand("sha256sum --"));
}

BENCHMARK(BM_ValidateBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_OpensslDgstSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Sha256sumSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_AlternatingSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv) {
    try {
        makeBundle();
        makeSmallFilesBundle();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_code_validation: cannot make the bundle: %s\n", e.what());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto validate = reporter.secondsOf("BM_ValidateBundle");
    auto openssl = reporter.secondsOf("BM_OpensslDgstSameFiles");
    auto sha256sum = reporter.secondsOf("BM_Sha256sumSameFiles");
    if (validate && openssl)
        orl::bench::addRow("validate a 100 MB bundle vs openssl dgst -sha256", *validate, *openssl,
                           {.maxRatio = 1.2});
    if (validate && sha256sum)
        orl::bench::addRow("validate a 100 MB bundle vs sha256sum", *validate, *sha256sum, {});
    const auto &small = reporter.counters["BM_AlternatingSmallFiles"];
    if (small.count("library_s") && small.count("floor_s"))
        orl::bench::addRow("validate a bundle of 10,000 small files vs open/read/SHA-256 loop",
                           small.at("library_s"), small.at("floor_s"), {.maxRatio = 1.15});
    if (small.count("library_s") && small.count("listing_floor_s"))
        orl::bench::addRow("validate a bundle of 10,000 small files vs the loop with readdir and fstat",
                           small.at("library_s"), small.at("listing_floor_s"), {});
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(fixture().root, ec);
    return 0;
}
