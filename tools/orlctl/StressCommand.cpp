// orlctl stress registry --threads N --keys K --seconds S: runs synchronized container requests
// from N threads over K sandboxed applications of a temporary home for S seconds and prints
//   requests per second: <r>
//   max concurrent callables per key: <m>     (must be 1)
//   registry size at end: <z>                 (must be 0)
// With --json: "requestsPerSecond", "maxConcurrentPerKey", "registrySizeAtEnd". The applications
// are sandboxed ad-hoc signed bundles made for the run; their containers are in-memory (fake)
// containers of a temporary home, so that the run loads the registry (lookups, entry queues,
// releases, and the opening attempt whenever an entry was dropped) rather than the disk.
// Everything lives in a temporary directory that is removed afterwards. Exit status 1 when a request failed,
// callables of one key overlapped or the registry was not empty at the end.
#include "Command.h"

#include <orl/BundleSigner.h>
#include <orl/CodeIdentity.h>
#include <orl/ContainerRegistry.h>
#include <orl/HostFileManager.h>
#include <orl/ORLMutableContainer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

namespace orlctl {
namespace {

struct Arguments {
    unsigned threads = 8;
    unsigned keys = 16;
    double seconds = 2;
};

// A temporary directory removed with everything in it when the object goes.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        std::string pattern = orl::temporaryDirectory() + "/orlctl-stress-XXXXXX";
        if (mkdtemp(pattern.data())) _path = pattern;
    }
    ~ScratchDirectory() {
        if (!_path.empty()) HostFileManager::defaultManager()->removeItem(_path);
    }
    const std::string &path() const { return _path; }

  private:
    std::string _path;
};

// `count` signed, sandboxed bundles in `folder` and their code identities.
bool makeStressApps(const std::string &folder, unsigned count, std::vector<CodeIdentityRef> *apps,
                    ErrorRef *error) {
    for (unsigned k = 0; k < count; ++k) {
        const auto bundle = orl::URL::fileURLWithPath(folder + "/App" + std::to_string(k) + ".app");
        orl::BundleSigningOptions options;
        options.entitlements.set(orl::kAppSandboxEntitlement, orl::PlistValue(true));
        if (!orl::BundleSigner::createBundle(bundle, "org.orlctl.stress.app" + std::to_string(k), error) ||
            !orl::BundleSigner::signBundle(bundle, options, error))
            return false;
        auto identity = StaticCodeIdentity::createWithURL(bundle, error);
        if (!identity) return false;
        apps->push_back(identity);
    }
    return true;
}

int runStress(const Context &ctx, const Arguments &args) {
    ScratchDirectory scratch;
    if (scratch.path().empty()) return reportFailure("cannot make a temporary directory");
    const std::string home = scratch.path() + "/home";
    ErrorRef error;
    if (!HostFileManager::defaultManager()->createDirectory(home, true, std::nullopt, &error))
        return reportError(error);

    std::vector<CodeIdentityRef> apps;
    if (!makeStressApps(scratch.path(), args.keys, &apps, &error)) return reportError(error);

    std::vector<std::atomic<int>> running(args.keys);
    std::atomic<int> maxConcurrent{0};
    std::atomic<uint64_t> requests{0}, failures{0};
    ErrorRef firstFailure;
    std::atomic_flag failureTaken = ATOMIC_FLAG_INIT;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < args.threads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(t + 1);
            while (!stop.load(std::memory_order_relaxed)) {
                const size_t k = random() % args.keys;
                ORLMutableContainer::synchronizedContainerForCodeIdentity(
                    apps[k], home, ORLMutableContainerOptionFake,
                    [&](const ErrorRef &e, const ORLMutableContainerRef &container) {
                        if (e || !container) {
                            if (!failureTaken.test_and_set()) firstFailure = e;
                            failures.fetch_add(1, std::memory_order_relaxed);
                            return;
                        }
                        const int now = running[k].fetch_add(1) + 1;
                        int seen = maxConcurrent.load();
                        while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
                        }
                        running[k].fetch_sub(1);
                    });
                requests.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds));
    stop = true;
    for (auto &thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t sizeAtEnd = orl::synchronizedContainerRegistrySize();
    const double perSecond = elapsed > 0 ? static_cast<double>(requests.load()) / elapsed : 0;

    if (ctx.json) {
        nlohmann::json out = {{"requestsPerSecond", perSecond},
                              {"maxConcurrentPerKey", maxConcurrent.load()},
                              {"registrySizeAtEnd", sizeAtEnd}};
        if (failures.load()) out["failedRequests"] = failures.load();
        printJSON(out);
    } else {
        std::printf(
            "requests per second: %.0f\nmax concurrent callables per key: %d\nregistry size at end: %zu\n",
            perSecond, maxConcurrent.load(), sizeAtEnd);
    }
    if (failures.load()) {
        if (firstFailure) reportError(firstFailure);
        return reportFailure(std::to_string(failures.load()) + " requests failed");
    }
    if (maxConcurrent.load() > 1) return reportFailure("callables of one key overlapped");
    if (sizeAtEnd != 0) return reportFailure("the registry was not empty at the end");
    return kExitOK;
}

Registration registrationStressCommand("stress", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App *stress = &commandGroup(app, "stress", "run the library under load");
    auto args = std::make_shared<Arguments>();
    CLI::App *registry = stress->add_subcommand(
        "registry", "synchronized container requests from many threads over many apps");
    registry->add_option("--threads", args->threads, "requesting threads")->check(CLI::Range(1u, 256u));
    registry->add_option("--keys", args->keys, "applications")->check(CLI::Range(1u, 4096u));
    registry->add_option("--seconds", args->seconds, "how long to run")->check(CLI::Range(0.0, 3600.0));
    registry->callback([&ctx, status, args] { *status = runStress(ctx, *args); });
});

} // namespace
} // namespace orlctl
