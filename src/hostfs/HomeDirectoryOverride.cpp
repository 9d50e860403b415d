#include <orl/HomeDirectoryOverride.h>
#include <orl/Path.h>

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

} // namespace

bool setHomeDirectoryOverride(const std::optional<std::string> &home) {
    if (home && (home->empty() || home->front() != '/')) return false;
    std::lock_guard lock(overrideMutex());
    overrideSlot() = home ? std::optional<std::string>(path::normalized(*home)) : std::nullopt;
    return true;
}

std::optional<std::string> homeDirectoryOverride() {
    std::lock_guard lock(overrideMutex());
    return overrideSlot();
}

} // namespace orl
