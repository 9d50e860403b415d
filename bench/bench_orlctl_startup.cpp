// Whole orlctl processes, timed by `hyperfine -N` (no shell), next to their floors.
// Floor: for `orlctl --home H path ID`, an empty program linked like orlctl; for `orlctl info ID`, `orlctl
// path`.
//
// The container lies in a fresh temporary home with binary metadata of a few hundred bytes.
// hyperfine runs the three commands in 6 rounds of 50 runs each (after 5 warm-up runs), so that
// the load of a shared machine drifting during the measurement falls on all of them alike; a
// command's figure is the mean of its 300 runs. hyperfine's JSON export is read back. Without hyperfine
// (scripts/install-deps installs it) the rows are missing and the program says so.
#include <orl/BundleRequirement.h>
#include <orl/ORLContainer.h>
#include <orl/PropertyList.h>

#include "RatioReporter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *kSigningId = "com.example.StartupApp";

std::string makeHome() {
    const char *base = std::getenv("ORL_BENCH_DIR");
    std::string templ = std::string(base && *base == '/' ? base : "/tmp") + "/orl-bench-startup-XXXXXX";
    if (!mkdtemp(templ.data())) return {};
    const std::string container = templ + "/Library/Containers/" + kSigningId;
    std::filesystem::create_directories(container + "/Data");
    orl::SignerPublicKey key;
    key.fill(0x5a);
    orl::PlistDictionary metadata{
        {kORLContainerVersionKey, orl::PlistValue(int64_t(2))},
        {kORLContainerIdentityKey,
         orl::PlistValue(orl::PlistArray{
             orl::PlistValue(orl::BundleRequirement::requirementForSigner(kSigningId, key)->data())})},
    };
    auto bytes = orl::PropertyList::toData(orl::PlistValue(metadata), orl::PlistFormat::Binary);
    std::ofstream(container + "/Container.plist", std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return templ;
}

constexpr int kRounds = 6;
constexpr int kRunsPerRound = 50;

// Mean seconds of each command over every round, in order; empty when hyperfine failed.
std::vector<double> hyperfine(const std::vector<std::string> &commands, const std::string &jsonPath) {
    std::string line = "hyperfine -N --style basic --warmup 5 --runs " + std::to_string(kRunsPerRound) +
                       " --export-json '" + jsonPath + "'";
    for (const auto &command : commands)
        line += " '" + command + "'";
    std::vector<double> sums(commands.size(), 0.0);
    for (int round = 0; round < kRounds; ++round) {
        if (std::system(line.c_str()) != 0) return {};
        std::ifstream in(jsonPath);
        auto json = nlohmann::json::parse(in, nullptr, false);
        if (json.is_discarded() || !json.contains("results") || json["results"].size() != commands.size())
            return {};
        for (size_t i = 0; i < commands.size(); ++i)
            sums[i] += json["results"][i].value("mean", 0.0);
    }
    for (double &sum : sums)
        sum /= kRounds;
    return sums;
}

} // namespace

int main() {
    if (std::system("hyperfine --version > /dev/null 2>&1") != 0) {
        std::fprintf(stderr, "bench_orlctl_startup: hyperfine is not installed (scripts/install-deps)\n");
        return 1;
    }
    const std::string home = makeHome();
    if (home.empty()) return 1;
    const std::string orlctl = ORL_ORLCTL_PATH;
    const std::string path = orlctl + " --home " + home + " path " + kSigningId;
    const std::string info = orlctl + " --home " + home + " info " + kSigningId;
    if (std::system((info + " > /dev/null").c_str()) != 0) {
        std::fprintf(stderr, "bench_orlctl_startup: %s failed\n", info.c_str());
        return 1;
    }
    auto means = hyperfine({ORL_EMPTY_MAIN_PATH, path, info}, home + "/hyperfine.json");
    std::filesystem::remove_all(home);
    if (means.empty()) {
        std::fprintf(stderr, "bench_orlctl_startup: hyperfine failed\n");
        return 1;
    }
    orl::bench::addRow("orlctl path, whole process", means[1], means[0],
                       {.maxRatio = 1.3, .maxSeconds = 0.002});
    orl::bench::addRow("orlctl info, whole process (floor: orlctl path)", means[2], means[1],
                       {.maxRatio = 1.2});
    return 0;
}
