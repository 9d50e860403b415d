// Path-specification evaluation of ORLMutableContainer.
//
// One pass over the path specification finds the references and builds the result in one string; the
// checks and the standardization then walk that string once more, in place. Error texts are made
// only on failure. The work is linear in the length of the path specification and of the values.
#include <orl/ORLContainerErrors.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "mutable/PathVariables.h"

#include <algorithm>
#include <fmt/format.h>

namespace {

// The owner's bundle location for messages; empty without owner or location.
std::string ownerPath(const ORLMutableContainer &container) {
    auto owner = container.ownerCode();
    if (!owner) return {};
    auto location = owner->location();
    return location ? location->path() : std::string();
}

// Whether a slash-separated component of `path` is "..".
bool hasParentComponent(std::string_view path) {
    for (size_t at = path.find('.'); at != std::string_view::npos; at = path.find('.', at + 1)) {
        const bool startsComponent = at == 0 || path[at - 1] == '/';
        const bool endsComponent = at + 2 == path.size() || (at + 2 < path.size() && path[at + 2] == '/');
        if (startsComponent && endsComponent && path[at + 1] == '.') return true;
    }
    return false;
}

// The lower-case form of a variable name: in `buffer` when it is short ASCII, else in `spill`.
std::string_view lowercasedName(std::string_view name, char (&buffer)[64], std::string &spill) {
    if (name.size() <= sizeof buffer &&
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (size_t i = 0; i < name.size(); ++i)
            buffer[i] = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        return std::string_view(buffer, name.size());
    }
    spill.clear();
    orl::appendLowercased(spill, name);
    return spill;
}

} // namespace

std::optional<orl::URL> ORLMutableContainer::evaluatePathSpecification(const std::string &specification,
                                                                       HostFileManager &fileManager,
                                                                       ErrorRef *error) const {
    // One process-wide constant, made on first use (a thread-safe local static).
    const orl::PathVariableTable &table = orl::PathVariableTable::shared();

    // The references are resolved left to right, but the failure reported is the one of the last
    // reference that fails, as if they were visited from the last to the first.
    enum class Failure { None, UnknownName, Unavailable };
    Failure failure = Failure::None;
    std::string failedName;
    ErrorRef failedError;

    std::string r;
    r.reserve(specification.size() + 128);
    orl::VariableReferenceScanner scanner(specification);
    orl::VariableReference reference;
    size_t copied = 0;
    char nameBuffer[64];
    std::string nameSpill;
    while (scanner.next(reference)) {
        if (failure == Failure::None) r.append(specification, copied, reference.begin - copied);
        copied = reference.begin + reference.length;
        const std::string_view name =
            lowercasedName(std::string_view(specification).substr(reference.nameBegin, reference.nameLength),
                           nameBuffer, nameSpill);
        auto resolver = table.find(name);
        if (!resolver) {
            failure = Failure::UnknownName;
            failedName = name;
            failedError.reset();
            continue;
        }
        const size_t mark = r.size();
        ErrorRef slot;
        if (!resolver(*this, fileManager, r, &slot)) {
            failure = Failure::Unavailable;
            failedName = name;
            failedError = std::move(slot);
        }
        if (failure != Failure::None) r.resize(mark);
    }

    const std::string_view domain = kORLContainerErrorDomain;
    auto invalid = [&](const std::string &message) {
        setError(error, message, std::nullopt, std::string(domain),
                 ORLContainerErrorInvalidPathSpecification);
        return std::nullopt;
    };
    if (failure == Failure::UnknownName) return invalid(fmt::format("unknown variable ${{{}}}", failedName));
    if (failure == Failure::Unavailable) {
        if (!failedError)
            setError(&failedError,
                     fmt::format("failed to get {} for app \"{}\"", failedName, ownerPath(*this)),
                     std::nullopt, std::string(domain), ORLContainerErrorVariableUnavailable);
        orl::storeError(error, std::move(failedError));
        return std::nullopt;
    }
    r.append(specification, copied);

    // A NUL byte would end the path where the kernel reads it, so what it opened would not be
    // what was checked here.
    if (r.find('\0') != std::string::npos) return invalid("path specification contains a NUL byte");
    if (r.empty()) return invalid("path specification is empty");
    if (hasParentComponent(r)) return invalid("path specification contains '../' component");
    if (r.front() != '/') {
        const bool tilde = r.front() == '~';
        if (tilde && (r.size() < 2 || r[1] != '/'))
            return invalid("path specification contains unsupported '~user/' reference");
        // A relative result is a place in the home directory, as if it began with ${home}; without
        // a home directory there is no such place (and no current directory stands in for it).
        if (!homeDirPath() || homeDirPath()->empty()) {
            setError(error, fmt::format("failed to get home for app \"{}\"", ownerPath(*this)), std::nullopt,
                     std::string(domain), ORLContainerErrorVariableUnavailable);
            return std::nullopt;
        }
        // "~/x" becomes "<home>/x", "x" becomes "<home>/x"; standardizing removes a doubled slash.
        if (tilde) {
            r.replace(0, 1, *homeDirPath());
        } else {
            r.insert(0, 1, '/');
            r.insert(0, *homeDirPath());
        }
    }

    const bool privateVar = r.compare(0, 13, "/private/var/") == 0;
    orl::path::normalize(r);
    if (privateVar && r.compare(0, 5, "/var/") == 0) r.replace(0, 4, "/private/var");
    return orl::URL::fileURLWithPath(std::move(r));
}
