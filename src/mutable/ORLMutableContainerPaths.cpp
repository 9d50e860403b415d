// Path-specification evaluation of ORLMutableContainer.
#include <orl/ORLContainerErrors.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "mutable/PathVariables.h"

#include <fmt/format.h>

namespace {

// The owner's bundle location for messages; empty without owner or location.
std::string ownerPath(const ORLMutableContainer &container) {
    auto owner = container.ownerCode();
    if (!owner) return {};
    auto location = owner->location();
    return location ? location->path() : std::string();
}

} // namespace

std::optional<orl::URL> ORLMutableContainer::evaluatePathSpecification(const std::string &specification,
                                                                       HostFileManager &fileManager,
                                                                       ErrorRef *error) const {
    std::shared_ptr<const orl::PathVariableTable> table;
    std::shared_ptr<const orl::VariableReferencePattern> pattern;
    {
        std::lock_guard lock(_pathSpecLock);
        if (!_pathSpecOnce) {
            varMap = orl::PathVariableTable::make();
            matchVars = orl::VariableReferencePattern::compile(error);
            _pathSpecOnce = true;
        }
        if (!matchVars) {
            // Try again on the next evaluation.
            _pathSpecOnce = false;
            return std::nullopt;
        }
        table = varMap;
        pattern = matchVars;
    }

    const std::string domain = kORLContainerErrorDomain;
    std::string r = specification;
    auto matches = pattern->findAll(specification);
    // From the last reference to the first, so that the earlier ranges stay valid in r.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const std::string name = orl::lowercased(std::string_view(r).substr(it->nameBegin, it->nameLength));
        auto resolver = table->find(name);
        if (!resolver) {
            setError(error, fmt::format("unknown variable ${{{}}}", name), std::nullopt, domain,
                     ORLContainerErrorInvalidPathSpecification);
            return std::nullopt;
        }
        ErrorRef slot;
        auto value = resolver(*this, fileManager, &slot);
        if (!value) {
            if (!slot)
                setError(&slot, fmt::format("failed to get {} for app \"{}\"", name, ownerPath(*this)),
                         std::nullopt, domain, ORLContainerErrorVariableUnavailable);
            orl::storeError(error, std::move(slot));
            return std::nullopt;
        }
        r.replace(it->begin, it->length, *value);
    }

    const auto components = orl::path::components(r);
    if (components.empty()) {
        setError(error, "path specification is empty", std::nullopt, domain,
                 ORLContainerErrorInvalidPathSpecification);
        return std::nullopt;
    }
    for (const auto &component : components) {
        if (component == "..") {
            setError(error, "path specification contains '../' component", std::nullopt, domain,
                     ORLContainerErrorInvalidPathSpecification);
            return std::nullopt;
        }
    }
    if (r.front() != '/') {
        if (r.front() == '~') {
            if (r.size() < 2 || r[1] != '/') {
                setError(error, "path specification contains unsupported '~user/' reference", std::nullopt,
                         domain, ORLContainerErrorInvalidPathSpecification);
                return std::nullopt;
            }
            r.erase(0, 1);
        }
        // A relative result is a place in the home directory, as if it began with ${home}; without
        // a home directory there is no such place (and no current directory stands in for it).
        if (!homeDirPath() || homeDirPath()->empty()) {
            setError(error, fmt::format("failed to get home for app \"{}\"", ownerPath(*this)), std::nullopt,
                     domain, ORLContainerErrorVariableUnavailable);
            return std::nullopt;
        }
        r = orl::path::appendingComponent(*homeDirPath(), r);
    }

    const bool privateVar = r.rfind("/private/var/", 0) == 0;
    std::string standardized = orl::path::normalized(r);
    if (privateVar && standardized.rfind("/var/", 0) == 0) standardized.replace(0, 4, "/private/var");
    return orl::URL::fileURLWithPath(standardized);
}
