// The registry of shared writable containers: a synchronized request for an already registered
// container, from 1 and from 8 threads on one key, and from 8 threads across 64 keys, each next
// to a floor that does the same work with plain primitives: a std::mutex-guarded map lookup and
// count, the callable under a per-key std::mutex, and the release (count down, removal at zero)
// inline under the map's mutex. The entries are kept registered throughout by one extra use;
// afterwards each must count exactly that use again (every release ran). The rows join the table
// of `make bench`.
#include <orl/CodeIdentity.h>
#include <orl/ORLMutableContainer.h>

#include "RatioReporter.h"
#include "mutable/ORLMutableContainerSynchronization.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kManyKeys = 64;

// An in-memory sandboxed application: its requirement names its signing identifier.
class BenchRequirement : public CodeRequirement {
  public:
    explicit BenchRequirement(std::string id) : _id(std::move(id)) {}
    std::vector<uint8_t> data() const override { return {_id.begin(), _id.end()}; }
    std::string description() const override { return _id; }

  private:
    std::string _id;
};

class BenchIdentity : public CodeIdentity {
  public:
    explicit BenchIdentity(std::string id) : _id(std::move(id)) {}
    bool isVelmed() const override { return true; }
    std::string signingIdentifier() const override { return _id; }
    std::optional<std::string> bundleIdentifier() const override { return _id; }
    std::optional<orl::URL> location() const override { return std::nullopt; }
    CodeRequirementRef designatedRequirement() const override {
        return std::make_shared<BenchRequirement>(_id);
    }
    bool satisfiesRequirement(const CodeRequirement &r) const override {
        return r.data() == BenchRequirement(_id).data();
    }

  private:
    std::string _id;
};

struct Apps {
    std::optional<std::string> home; // held as the optional the requests take, so that no request copies it
    std::vector<CodeIdentityRef> owners;
    std::vector<std::string> keys;
};

Apps &apps() {
    static Apps *shared = [] {
        auto *a = new Apps();
        a->home = (std::filesystem::temp_directory_path() / "orl-bench-registry-home").string();
        for (int k = 0; k < kManyKeys; ++k) {
            a->keys.push_back("com.example.bench" + std::to_string(k));
            a->owners.push_back(std::make_shared<BenchIdentity>(a->keys.back()));
            // Register each key (an in-memory container) and keep one use, so that every request
            // below finds its entry.
            ORLMutableContainer::synchronizedContainerForCodeIdentity(
                a->owners.back(), a->home, ORLMutableContainerOptionFake,
                [&](const ErrorRef &, const ORLMutableContainerRef &) {
                    orl::registry::retainUse(a->keys.back());
                });
        }
        return a;
    }();
    return *shared;
}

// ---- The floor ----

struct FloorEntry {
    uint64_t count = 0;
    ORLMutableContainerRef container;
    std::mutex mutex;
};

struct Floor {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<FloorEntry>> map;
};

Floor &floorRegistry() {
    static Floor *shared = [] {
        auto *f = new Floor();
        for (int k = 0; k < kManyKeys; ++k) {
            auto entry = std::make_shared<FloorEntry>();
            entry->count = 1;
            entry->container = ORLMutableContainer::containerForCodeIdentity(apps().owners[k], apps().home,
                                                                             ORLMutableContainerOptionFake);
            f->map.emplace(apps().keys[k], entry);
        }
        return f;
    }();
    return *shared;
}

template <typename Callable> void floorRequest(const std::string &key, Callable &&callable) {
    Floor &f = floorRegistry();
    std::shared_ptr<FloorEntry> entry;
    {
        std::lock_guard lock(f.mutex);
        auto it = f.map.find(key);
        if (it == f.map.end()) return;
        entry = it->second;
        ++entry->count;
    }
    {
        std::lock_guard lock(entry->mutex);
        callable(ErrorRef(), entry->container);
    }
    std::lock_guard lock(f.mutex);
    if (--entry->count == 0) f.map.erase(key);
}

// ---- Benchmarks ----

// Which key a thread asks for: one key for every thread, or its own share of the 64.
const std::string &keyFor(const benchmark::State &state, bool manyKeys, uint64_t i) {
    if (!manyKeys) return apps().keys[0];
    return apps().keys[(state.thread_index() * 8 + i) % kManyKeys];
}

void runRegistry(benchmark::State &state, bool manyKeys) {
    apps();
    uint64_t i = 0, served = 0;
    for (auto _ : state) {
        const std::string &key = keyFor(state, manyKeys, i++);
        const auto &owner = apps().owners[manyKeys ? (&key - &apps().keys[0]) : 0];
        ORLMutableContainer::synchronizedContainerForCodeIdentity(
            owner, apps().home, ORLMutableContainerOptions::None,
            [&](const ErrorRef &, const ORLMutableContainerRef &container) {
                benchmark::DoNotOptimize(container.get());
                ++served;
            });
    }
    state.counters["served"] = static_cast<double>(served);
}

void runFloor(benchmark::State &state, bool manyKeys) {
    floorRegistry();
    uint64_t i = 0, served = 0;
    for (auto _ : state) {
        const std::string &key = keyFor(state, manyKeys, i++);
        floorRequest(key, [&](const ErrorRef &, const ORLMutableContainerRef &container) {
            benchmark::DoNotOptimize(container.get());
            ++served;
        });
    }
    state.counters["served"] = static_cast<double>(served);
}

void BM_Registry_OneKey(benchmark::State &state) {
    runRegistry(state, false);
}
void BM_Floor_OneKey(benchmark::State &state) {
    runFloor(state, false);
}
void BM_Registry_64Keys(benchmark::State &state) {
    runRegistry(state, true);
}
void BM_Floor_64Keys(benchmark::State &state) {
    runFloor(state, true);
}

BENCHMARK(BM_Registry_OneKey)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_Floor_OneKey)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_Registry_64Keys)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_Floor_64Keys)->Threads(8)->Threads(64)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    orl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct Row {
        const char *title, *mine, *floor;
        double maxRatio;
    };
    const Row rows[] = {
        {"synchronized access, 1 key, 1 thread", "BM_Registry_OneKey/real_time/threads:1",
         "BM_Floor_OneKey/real_time/threads:1", 2.0},
        {"synchronized access, 1 key, 8 threads", "BM_Registry_OneKey/real_time/threads:8",
         "BM_Floor_OneKey/real_time/threads:8", 1.2},
        {"synchronized access, 1 key, 64 threads", "BM_Registry_OneKey/real_time/threads:64",
         "BM_Floor_OneKey/real_time/threads:64", 1.2},
        {"synchronized access, 64 keys, 8 threads", "BM_Registry_64Keys/real_time/threads:8",
         "BM_Floor_64Keys/real_time/threads:8", 1.2},
        {"synchronized access, 64 keys, 64 threads", "BM_Registry_64Keys/real_time/threads:64",
         "BM_Floor_64Keys/real_time/threads:64", 1.2},
    };
    for (const auto &row : rows) {
        auto a = reporter.seconds.find(row.mine), b = reporter.seconds.find(row.floor);
        if (a != reporter.seconds.end() && b != reporter.seconds.end())
            orl::bench::addRow(row.title, a->second, b->second, {.maxRatio = row.maxRatio});
    }
    // Every release must have run: each entry is back to the one use the set-up keeps.
    int status = 0;
    if (!reporter.seconds.empty()) {
        for (const auto &key : apps().keys) {
            if (orl::registry::refCount(key) != 1u) {
                std::fprintf(stderr, "bench_registry: %s does not count 1 use after the runs\n", key.c_str());
                status = 1;
            }
        }
    }
    benchmark::Shutdown();
    return status;
}
