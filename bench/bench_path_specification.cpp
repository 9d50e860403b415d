// Evaluating path specifications with two variable references, next to their floor.
// Floor: the same path joined directly from the container's home and the owner's identifiers, as one URL.
//
// The rows: "${home}/Documents/${signingid}" (values from the container alone) and
// "${library}/Preferences/${bundleid}.plist" (one standard-directory lookup through the container
// file manager, as the container actions evaluate), in evaluations per second; and two texts of
// 1 MB that a quadratic evaluator would take minutes over: unclosed "${" and 512k components.
// The container is opened once, from a metadata file in the temporary directory.
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/PropertyList.h>

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// A fixed owner without a requirement. Its two identifiers differ in case (`Bench` for signing,
// `bench` for the bundle), so `${signingid}` and `${bundleid}` give different texts.
class BenchIdentity : public CodeIdentity {
  public:
    bool isVelmed() const override { return true; }
    std::string signingIdentifier() const override { return "com.example.Bench"; }
    std::optional<std::string> bundleIdentifier() const override { return "com.example.bench"; }
    std::optional<orl::URL> location() const override { return std::nullopt; }
    CodeRequirementRef designatedRequirement() const override { return nullptr; }
    bool satisfiesRequirement(const CodeRequirement &) const override { return false; }
};

// Owns the temporary tree and the objects opened on it. `fm` is declared after `container`, so it
// is destroyed first.
struct Fixture {
    std::string root;
    std::shared_ptr<ORLMutableContainer> container;
    std::unique_ptr<ORLContainerFileManager> fm;

    Fixture() {
        std::string templ = orl::temporaryDirectory() + "/orl-bench-spec-XXXXXX";
        // mkdtemp replaces the X characters inside `templ` itself, so `root` can take the name
        // only after this call.
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        // The last folder carries the signing identifier of BenchIdentity, exactly as written
        // there. The part before it is the home handed to containerAtPath below.
        const std::string containerPath = root + "/home/Library/Containers/com.example.Bench";
        HostFileManager::defaultManager()->createDirectory(containerPath + "/Data", true, std::nullopt);
        orl::PlistDictionary metadata{{"Version", orl::PlistValue(int64_t{2})},
                                      {"Identity", orl::PlistValue(orl::PlistArray{})}};
        auto bytes = orl::PropertyList::toData(orl::PlistValue(metadata), orl::PlistFormat::Binary);
        // The stream is a temporary, so it is flushed and closed at the end of this statement. A
        // named stream still open at the containerAtPath call could leave the metadata unwritten
        // when it is read.
        std::ofstream(containerPath + "/Container.plist", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
        ErrorRef error;
        container = ORLMutableContainer::containerAtPath(root + "/home", containerPath,
                                                         std::make_shared<BenchIdentity>(), &error);
        if (!container) throw std::runtime_error("cannot open the container: " + error->summary());
        fm = std::make_unique<ORLContainerFileManager>(container);
    }
    ~Fixture() { HostFileManager::defaultManager()->removeItem(root); }
};

// The container is opened on the first call and reused by every later run, including the trial
// runs in which the benchmark library looks for an iteration count.
Fixture &fixture() {
    static Fixture f;
    return f;
}

void evaluate(benchmark::State &state, const std::string &specification) {
    // Fetching the fixture before the loop keeps the set-up out of the timing, even for the
    // benchmark that runs first.
    auto &f = fixture();
    for (auto _ : state) {
        auto url = f.container->evaluatePathSpecification(specification, *f.fm);
        if (!url) state.SkipWithError("evaluation failed");
        // The result is otherwise unused, so this keeps the compiler from dropping the work that
        // builds it.
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateContainerVariables(benchmark::State &state) {
    evaluate(state, "${home}/Documents/${signingid}");
}
void BM_EvaluateStandardDirectory(benchmark::State &state) {
    evaluate(state, "${library}/Preferences/${bundleid}.plist");
}

// Builds the same path as the evaluation, with no text to parse and no variable names to look up.
// The identifier is still fetched in each iteration, so both sides pay for that call.
void BM_JoinContainerVariablesFloor(benchmark::State &state) {
    auto &f = fixture();
    for (auto _ : state) {
        std::string path = *f.container->homeDirPath();
        path += "/Documents/";
        path += f.container->ownerCode()->signingIdentifier();
        // `path` is built afresh in each iteration, so it can be moved into the URL and the floor
        // does not pay for a second copy.
        benchmark::DoNotOptimize(orl::URL::fileURLWithPath(std::move(path)));
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_JoinStandardDirectoryFloor(benchmark::State &state) {
    auto &f = fixture();
    for (auto _ : state) {
        std::string path = *f.container->homeDirPath();
        // The literal stands in for the `${library}` lookup, so the gap to the evaluation includes
        // that lookup. The result ends in `/Library/Preferences/com.example.bench.plist`.
        path += "/Library/Preferences/";
        path += *f.container->ownerCode()->bundleIdentifier();
        path += ".plist";
        benchmark::DoNotOptimize(orl::URL::fileURLWithPath(std::move(path)));
    }
    state.SetItemsProcessed(state.iterations());
}

// Texts that the evaluation rejects or accepts after looking at every byte once.
void BM_EvaluateUnclosedReferences(benchmark::State &state) {
    std::string text;
    // Two bytes are added until the text holds 1,048,576, which makes 524,288 openings. Work that
    // rescanned the rest of the text at each opening would take over 10^11 steps. The text is
    // built before the timed loop.
    while (text.size() < (1u << 20))
        text += "${";
    evaluate(state, text);
}
void BM_EvaluateManyComponents(benchmark::State &state) {
    std::string text;
    // The same size gives 524,288 components of one letter each.
    while (text.size() < (1u << 20))
        text += "/a";
    evaluate(state, text);
}

BENCHMARK(BM_EvaluateContainerVariables);
BENCHMARK(BM_JoinContainerVariablesFloor);
BENCHMARK(BM_EvaluateStandardDirectory);
BENCHMARK(BM_JoinStandardDirectoryFloor);
BENCHMARK(BM_EvaluateUnclosedReferences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateManyComponents)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark left out by a command-line filter has no time, so its row is skipped. A missing
    // floor, or a null one, is passed on as 0 seconds. The names must match the registered
    // functions, since a renamed function would silently lose its row.
    auto row = [&](const char *name, const char *library, const char *floor, orl::bench::Aim aim) {
        auto l = reporter.secondsOf(library);
        if (!l) return;
        auto f = floor ? reporter.secondsOf(floor) : std::nullopt;
        orl::bench::addRow(name, *l, f.value_or(0), aim);
    };
    // An aim of 2,000,000 evaluations per second allows 500 ns for each; the 1,500,000 of the next
    // row allows about 667 ns.
    row("path spec ${home}/Documents/${signingid}", "BM_EvaluateContainerVariables",
        "BM_JoinContainerVariablesFloor", {.minRate = 2'000'000});
    row("path spec ${library}/Preferences/${bundleid}.plist", "BM_EvaluateStandardDirectory",
        "BM_JoinStandardDirectoryFloor", {.minRate = 1'500'000});
    // These rows have no floor, only a time limit: 0.1 s for 1,048,576 bytes is about 95 ns per
    // byte.
    row("path spec of 1 MB of unclosed \"${\"", "BM_EvaluateUnclosedReferences", nullptr,
        {.maxSeconds = 0.1});
    row("path spec of 512k components", "BM_EvaluateManyComponents", nullptr, {.maxSeconds = 0.1});
    benchmark::Shutdown();
    return 0;
}
