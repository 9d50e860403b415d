// `orlctl run` of an application whose executable exits at once, as a whole process timed by
// `hyperfine -N`, next to its floor: bwrap alone with the same arguments and executable (the
// command line `orlctl run --dry-run` prints). What orlctl adds is its start, reading and
// checking the bundle (signature, contents digest, the container's ACL), opening the container,
// and the exec of bwrap.
//
// The bundle is ad hoc signed and sandboxed; its container exists (made by the dry run) in a
// fresh temporary home. hyperfine runs both commands in 6 rounds of 30 runs each (after 3
// warm-up runs) and the figure is the mean over the rounds. Without hyperfine or bwrap, or where
// bwrap cannot make its namespaces, the row is missing and the program says why.
#include <orl/BundleSigner.h>
#include <orl/CodeIdentity.h>
#include <orl/URL.h>

#include "RatioReporter.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace {

constexpr int kRounds = 6;
constexpr int kRunsPerRound = 30;

// The standard output of a shell command, or absent when it fails.
std::optional<std::string> output(const std::string &command) {
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
        text.append(buffer.data(), n);
    if (pclose(pipe.release()) != 0) return std::nullopt;
    return text;
}

// Mean seconds of each command over every round; empty when hyperfine failed.
std::vector<double> hyperfine(const std::vector<std::string> &commands, const std::string &jsonPath) {
    std::string line = "hyperfine -N --style basic --warmup 3 --runs " + std::to_string(kRunsPerRound) +
                       " --export-json '" + jsonPath + "'";
    for (const auto &command : commands)
        line += " \"" + command + "\"";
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
        std::fprintf(stderr, "bench_orlctl_run: hyperfine is not installed (scripts/install-deps)\n");
        return 1;
    }
    const char *base = std::getenv("ORL_BENCH_DIR");
    std::string dir = std::string(base && *base == '/' ? base : "/tmp") + "/orl-bench-run-XXXXXX";
    if (!mkdtemp(dir.data())) return 1;
    const std::string home = dir + "/home", bundle = dir + "/Quick.app";
    std::filesystem::create_directories(home);
    orl::BundleSigningOptions signing;
    signing.entitlements.set(orl::kAppSandboxEntitlement, orl::PlistValue(true));
    ErrorRef error;
    if (!orl::BundleSigner::createBundle(orl::URL::fileURLWithPath(bundle), "com.example.Quick", &error) ||
        !orl::BundleSigner::signBundle(orl::URL::fileURLWithPath(bundle), signing, &error)) {
        std::fprintf(stderr, "bench_orlctl_run: cannot make the bundle: %s\n", error->summary().c_str());
        return 1;
    }
    const std::string run = std::string(ORL_ORLCTL_PATH) + " --home " + home + " run " + bundle;
    auto line = output(run + " --dry-run");
    if (!line || line->empty() || std::system((run + " > /dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr,
                     "bench_orlctl_run: %s cannot start a sandbox here (no bwrap, or no namespaces)\n",
                     run.c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }
    line->pop_back(); // the newline
    auto means = hyperfine({*line, run}, dir + "/hyperfine.json");
    std::filesystem::remove_all(dir);
    if (means.empty()) {
        std::fprintf(stderr, "bench_orlctl_run: hyperfine failed\n");
        return 1;
    }
    orl::bench::addRow("orlctl run, app that exits at once (floor: bwrap alone)", means[1], means[0],
                       {.maxRatio = 1.5});
    return 0;
}
