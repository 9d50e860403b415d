// Evaluating path specifications with two variable references, in evaluations per second
// (items_per_second): "${home}/Documents/${signingid}" (values from the container alone) and
// "${library}/Preferences/${bundleid}.plist" (one standard-directory lookup through the container
// file manager, as the container actions evaluate). The container is opened once, from a
// metadata file in the temporary directory.
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/PropertyList.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

class BenchIdentity : public CodeIdentity {
  public:
    bool isVelmed() const override { return true; }
    std::string signingIdentifier() const override { return "com.example.Bench"; }
    std::optional<std::string> bundleIdentifier() const override { return "com.example.bench"; }
    std::optional<orl::URL> location() const override { return std::nullopt; }
    CodeRequirementRef designatedRequirement() const override { return nullptr; }
    bool satisfiesRequirement(const CodeRequirement &) const override { return false; }
};

struct Fixture {
    std::string root;
    std::shared_ptr<ORLMutableContainer> container;
    std::unique_ptr<ORLContainerFileManager> fm;

    Fixture() {
        std::string templ = orl::temporaryDirectory() + "/orl-bench-spec-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        const std::string containerPath = root + "/home/Library/Containers/com.example.Bench";
        HostFileManager::defaultManager()->createDirectory(containerPath + "/Data", true, std::nullopt);
        orl::PlistDictionary metadata{{"Version", orl::PlistValue(int64_t{2})},
                                      {"Identity", orl::PlistValue(orl::PlistArray{})}};
        auto bytes = orl::PropertyList::toData(orl::PlistValue(metadata), orl::PlistFormat::Binary);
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

Fixture &fixture() {
    static Fixture f;
    return f;
}

void evaluate(benchmark::State &state, const char *specification) {
    auto &f = fixture();
    for (auto _ : state) {
        auto url = f.container->evaluatePathSpecification(specification, *f.fm);
        if (!url) state.SkipWithError("evaluation failed");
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

BENCHMARK(BM_EvaluateContainerVariables);
BENCHMARK(BM_EvaluateStandardDirectory);

} // namespace

BENCHMARK_MAIN();
