#include <orl/HomeDirectoryOverride.h>
#include <orl/Path.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace orl {

namespace {

std::mutex &overrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> &overrideSlot() {
    static std::optional<std::string> slot;
    return slot;
}

// Whether the slot holds an override, so that the lookups of a process without one (nearly
// every process) take no lock. Set under the mutex after the slot changes.
std::atomic<bool> gInstalled{false};

} // namespace

bool setHomeDirectoryOverride(const std::optional<std::string> &home) {
    if (home && (home->empty() || home->front() != '/')) return false;
    std::lock_guard lock(overrideMutex());
    overrideSlot() = home ? std::optional<std::string>(path::normalized(*home)) : std::nullopt;
    gInstalled.store(home.has_value(), std::memory_order_release);
    return true;
}

std::optional<std::string> homeDirectoryOverride() {
    if (!gInstalled.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(overrideMutex());
    return overrideSlot();
}

} // namespace orl
