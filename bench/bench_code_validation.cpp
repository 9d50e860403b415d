// Validating a 100 MB application bundle against its designated requirement, next to sha256sum
// over the same files. Validation hashes every file and the listing, so it should cost little more
// than the hashing alone (the aim: at most about 1.2 times sha256sum).
//
// The bundle is made once in $TMPDIR (ten 10 MB files and a hundred small ones) and removed at the
// end; both measurements read it from the page cache after a warm-up.
#include <orl/BundleSigner.h>
#include <orl/CodeIdentity.h>

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sodium.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One shared record: makeBundle fills it before any benchmark runs, the two benchmarks read it,
// and main removes root at the end. files holds the names that sha256sum is given.
struct Fixture {
    std::string root;
    std::string bundle;
    std::vector<std::string> files; // relative to the bundle
    StaticCodeIdentityRef identity;
    CodeRequirementRef requirement;
};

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

std::string sha256sumCommand() {
    // The file names are relative to the bundle, hence the cd; with && a failed cd fails the whole
    // command instead of hashing elsewhere.
    std::string command = "cd '" + fixture().bundle + "' && sha256sum --";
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

void BM_Sha256sumSameFiles(benchmark::State &state) {
    const std::string command = sha256sumCommand();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 100'000'000);
}

// Real time is needed for the comparison: sha256sum runs in a child process, whose work this
// process's own CPU time does not include.
BENCHMARK(BM_ValidateBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Sha256sumSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char **argv) {
    try {
        makeBundle();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_code_validation: cannot make the bundle: %s\n", e.what());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names carry the suffixes that Iterations(10) and UseRealTime() add, so a change to the
    // registration must be repeated here or no ratio is printed.
    auto validate = reporter.seconds.find("BM_ValidateBundle/iterations:10/real_time");
    auto hashing = reporter.seconds.find("BM_Sha256sumSameFiles/iterations:10/real_time");
    if (validate != reporter.seconds.end() && hashing != reporter.seconds.end() && hashing->second > 0)
        std::printf("validate: %.1f ms, sha256sum: %.1f ms, ratio validate/sha256sum: %.2f\n",
                    validate->second * 1e3, hashing->second * 1e3, validate->second / hashing->second);
    benchmark::Shutdown();
    std::error_code ec;
    // With an error code, a failed removal does not throw and the exit status stays 0.
    fs::remove_all(fixture().root, ec);
    return 0;
}
