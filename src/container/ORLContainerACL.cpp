#include <orl/ORLContainerACL.h>

#include "platform/LogFormat.h"

#include <stdexcept>
#include <string_view>

size_t ORLContainerACL::DataHash::operator()(const orl::PlistData &d) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(d.data()), d.size()));
}

ORLContainerACLRef ORLContainerACL::init() { return ORLContainerACLRef(new ORLContainerACL(RequirementSet{})); }

ORLContainerACLRef ORLContainerACL::initWithCodeRequirements(const RequirementSet &requirements) {
    for (auto &r : requirements)
        if (!r) throw std::invalid_argument("Expected CodeRequirement, got null");
    return ORLContainerACLRef(new ORLContainerACL(requirements));
}

ORLContainerACLRef ORLContainerACL::initWithCodeRequirements(const std::vector<CodeRequirementRef> &requirements) {
    RequirementSet set;
    set.reserve(requirements.size());
    for (auto &r : requirements) {
        if (!r) throw std::invalid_argument("Expected CodeRequirement, got null");
        set.insert(r);
    }
    return ORLContainerACLRef(new ORLContainerACL(std::move(set)));
}

static void addRequirementFromData(ORLContainerACL::RequirementSet &set, const orl::PlistData &data) {
    ErrorRef error;
    auto requirement = CodeRequirement::requirementWithData(data, &error);
    if (!requirement) {
        orl::log::notice("Skipping unreadable code requirement: {}",
                         error ? error->summary() : std::string("no requirement"));
        return;
    }
    set.insert(std::move(requirement));
}

ORLContainerACLRef ORLContainerACL::initWithCodeRequirementData(const orl::PlistArray &items) {
    RequirementSet set;
    set.reserve(items.size());
    for (auto &item : items) {
        auto *data = item.asData();
        if (!data) throw std::invalid_argument(std::string("Expected CxData, got ") + item.typeName());
        addRequirementFromData(set, *data);
    }
    return initWithCodeRequirements(set);
}

ORLContainerACLRef ORLContainerACL::initWithCodeRequirementData(const std::vector<orl::PlistData> &items) {
    RequirementSet set;
    set.reserve(items.size());
    for (auto &data : items) addRequirementFromData(set, data);
    return initWithCodeRequirements(set);
}

ORLContainerACLRef ORLContainerACL::containerACLWithCodeRequirement(const CodeRequirementRef &requirement) {
    return initWithCodeRequirements(std::vector<CodeRequirementRef>{requirement});
}

ORLContainerACLRef ORLContainerACL::containerACLWithCodeRequirements(const std::vector<CodeRequirementRef> &requirements) {
    return initWithCodeRequirements(requirements);
}

ORLContainerACLRef ORLContainerACL::containerACLByAddingCodeRequirement(const CodeRequirementRef &requirement) const {
    RequirementSet set = _requirements;
    if (!requirement) throw std::invalid_argument("Expected CodeRequirement, got null");
    set.insert(requirement);
    return initWithCodeRequirements(set);
}

ORLContainerACLRef ORLContainerACL::containerACLByRemovingCodeRequirement(const CodeRequirementRef &requirement) const {
    RequirementSet set = _requirements;
    set.erase(requirement);
    return initWithCodeRequirements(set);
}

ORLContainerACL::DataSet ORLContainerACL::requirementsData() const {
    DataSet out;
    out.reserve(_requirements.size());
    for (auto &r : _requirements) out.insert(r->data());
    return out;
}

bool ORLContainerACL::allowsCode(const CodeIdentity &code) const {
    for (auto &r : _requirements)
        if (r->validate(code, 0)) return true;
    return false;
}

bool ORLContainerACL::containsRequirement(const CodeRequirementRef &requirement) const {
    return requirement && _requirements.count(requirement) != 0;
}
