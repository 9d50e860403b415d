#include <orl/ORLMutableContainer.h>

#include <orl/Path.h>

#include "mutable/PathVariables.h"

ORLMutableContainer::ORLMutableContainer() = default;
ORLMutableContainer::~ORLMutableContainer() = default;

std::optional<std::string> ORLMutableContainer::containerIdentifier() const {
    if (auto owner = ownerCode()) return containerIdentifierForAppSigningId(owner->signingIdentifier());
    auto parts = orl::path::components(containerPath());
    const size_t n = parts.size();
    if (n < 4 || parts[n - 3] != "Library" || parts[n - 2] != "Containers") return std::nullopt;
    return parts[n - 1];
}

std::optional<orl::URL> ORLMutableContainer::backupURL() const {
    if (!_backupPath) return std::nullopt;
    return orl::URL::fileURLWithPath(*_backupPath);
}
