/*
 * Holds a set of code requirements and decides whether a piece of code satisfies at least one of
 * them. The factories create an object and fill it through an init method or with a ready-made
 * set. The adding and removing methods leave the receiver alone: they copy its set, edit the copy
 * and wrap it in a new object. With an empty set no code is allowed.
 */
#include <orl/ORLContainerACL.h>

#include "platform/LogFormat.h"

#include <stdexcept>
#include <string_view>

size_t ORLContainerACL::DataHash::operator()(const orl::PlistData &d) const {
    // Views the bytes in place instead of copying them; equal byte sequences hash alike.
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(d.data()), d.size()));
}

namespace {

void requireNonNull(const CodeRequirementRef &requirement) {
    if (!requirement) throw std::invalid_argument("Expected CodeRequirement, got null");
}

void addRequirementFromData(ORLContainerACL::RequirementSet &set, const orl::PlistData &data) {
    ErrorRef error;
    auto requirement = CodeRequirement::requirementWithData(data, &error);
    if (!requirement) {
        // An unreadable item is logged and dropped, not fatal: three items with one unreadable
        // yield at most two requirements.
        orl::log::notice("Skipping unreadable code requirement: {}",
                         error ? error->summary() : std::string("no requirement"));
        return;
    }
    set.insert(std::move(requirement));
}

} // namespace

void ORLContainerACL::init() {
    _requirements.clear();
}

void ORLContainerACL::initWithCodeRequirements(const std::vector<CodeRequirementRef> &requirements) {
    // Filled locally and moved in last, so a null halfway through the list throws before
    // _requirements has changed.
    RequirementSet set;
    set.reserve(requirements.size());
    for (auto &r : requirements) {
        requireNonNull(r);
        set.insert(r);
    }
    _requirements = std::move(set);
}

void ORLContainerACL::initWithCodeRequirementData(const orl::PlistArray &items) {
    RequirementSet set;
    set.reserve(items.size());
    for (auto &item : items) {
        auto *data = item.asData();
        // An item of the wrong type rejects the whole list, unlike data that merely fails to
        // parse.
        if (!data) throw std::invalid_argument(std::string("Expected CxData, got ") + item.typeName());
        addRequirementFromData(set, *data);
    }
    _requirements = std::move(set);
}

ORLContainerACLRef ORLContainerACL::withRequirementSet(RequirementSet requirements) {
    std::shared_ptr<ORLContainerACL> acl(new ORLContainerACL());
    acl->_requirements = std::move(requirements);
    return acl;
}

ORLContainerACLRef ORLContainerACL::containerACLWithCodeRequirement(const CodeRequirementRef &requirement) {
    return containerACLWithCodeRequirements({requirement});
}

ORLContainerACLRef
ORLContainerACL::containerACLWithCodeRequirements(const std::vector<CodeRequirementRef> &requirements) {
    std::shared_ptr<ORLContainerACL> acl(new ORLContainerACL());
    acl->initWithCodeRequirements(requirements);
    return acl;
}

ORLContainerACLRef ORLContainerACL::containerACLWithCodeRequirementData(const orl::PlistArray &items) {
    std::shared_ptr<ORLContainerACL> acl(new ORLContainerACL());
    acl->initWithCodeRequirementData(items);
    return acl;
}

ORLContainerACLRef
ORLContainerACL::containerACLByAddingCodeRequirement(const CodeRequirementRef &requirement) const {
    requireNonNull(requirement);
    RequirementSet set = _requirements;
    set.insert(requirement);
    return withRequirementSet(std::move(set));
}

ORLContainerACLRef
ORLContainerACL::containerACLByRemovingCodeRequirement(const CodeRequirementRef &requirement) const {
    RequirementSet set = _requirements;
    // Erasing a requirement that is not in the set changes nothing, so the result then holds the
    // same requirements as the receiver.
    set.erase(requirement);
    return withRequirementSet(std::move(set));
}

ORLContainerACL::DataSet ORLContainerACL::requirementsData() const {
    DataSet out;
    out.reserve(_requirements.size());
    for (auto &r : _requirements)
        out.insert(r->data());
    return out;
}

bool ORLContainerACL::allowsCode(const CodeIdentity &code) const {
    // The requirements are alternatives: the first that validates settles the answer, so their
    // order cannot change it.
    for (auto &r : _requirements)
        if (r->validate(code, 0)) return true;
    return false;
}

bool ORLContainerACL::containsRequirement(const CodeRequirementRef &requirement) const {
    // Null is answered with false before the set has to look it up.
    return requirement && _requirements.count(requirement) != 0;
}
