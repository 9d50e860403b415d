// ORLContainerACL: the set of code requirements allowed to use a container.
//
// An immutable value: adding or removing a requirement returns a new list. Equal requirements
// (equal compiled data) are held once. Code is allowed when it satisfies at least one requirement.
// Lists are shared as std::shared_ptr<const ORLContainerACL>.
//
// Thread-safety: immutable once made; share freely between threads.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/PropertyList.h>

#include <memory>
#include <unordered_set>
#include <vector>

class ORLContainerACL;
// Lists are immutable values, shared.
using ORLContainerACLRef = std::shared_ptr<const ORLContainerACL>;

class ORL_EXPORT ORLContainerACL {
  public:
    // Requirements, compared by their compiled data.
    using RequirementSet =
        std::unordered_set<CodeRequirementRef, orl::CodeRequirementRefHash, orl::CodeRequirementRefEqual>;
    // Hashing of compiled requirement data.
    struct DataHash {
        // A hash of the bytes.
        size_t operator()(const orl::PlistData &d) const;
    };
    // Compiled requirement data, each item once.
    using DataSet = std::unordered_set<orl::PlistData, DataHash>;

    // A list of one requirement. A null requirement raises std::invalid_argument
    // "Expected CodeRequirement, got null".
    static ORLContainerACLRef containerACLWithCodeRequirement(const CodeRequirementRef &requirement);
    // A list of the given requirements (an empty collection: a list with no requirements). A null
    // member raises std::invalid_argument "Expected CodeRequirement, got null".
    static ORLContainerACLRef
    containerACLWithCodeRequirements(const std::vector<CodeRequirementRef> &requirements);
    // A list of the requirements made from each data item of `items`. A member that is not data
    // raises std::invalid_argument "Expected CxData, got <type>". An item from which no
    // requirement can be made is skipped and logged ("Skipping unreadable code requirement: ...").
    static ORLContainerACLRef containerACLWithCodeRequirementData(const orl::PlistArray &items);

    // New lists; the receiver never changes.
    ORLContainerACLRef containerACLByAddingCodeRequirement(const CodeRequirementRef &requirement) const;
    ORLContainerACLRef containerACLByRemovingCodeRequirement(const CodeRequirementRef &requirement) const;

    // The requirements.
    const RequirementSet &requirements() const { return _requirements; }
    // The compiled data of each requirement; equal data items collapse.
    DataSet requirementsData() const;
    size_t count() const { return _requirements.size(); }
    RequirementSet::const_iterator begin() const { return _requirements.begin(); }
    RequirementSet::const_iterator end() const { return _requirements.end(); }

    // Whether `code` satisfies at least one requirement (validation flags 0). Stops at the first
    // success; validation failures are not reported.
    bool allowsCode(const CodeIdentity &code) const;
    bool containsRequirement(const CodeRequirementRef &requirement) const;

  protected:
    // Two-phase initialization: the factories above construct an empty list, then run one of these
    // initializers, which raise as the factories describe.
    ORLContainerACL() = default;
    void init();
    void initWithCodeRequirements(const std::vector<CodeRequirementRef> &requirements);
    void initWithCodeRequirementData(const orl::PlistArray &items);

  private:
    static ORLContainerACLRef withRequirementSet(RequirementSet requirements);
    // Set by the initializer; never changed afterwards.
    RequirementSet _requirements;
};
