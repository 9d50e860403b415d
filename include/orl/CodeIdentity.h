// The code-signing service: code identities of applications, their designated requirements, and
// the validation of code against a requirement.
//
// A CodeIdentity answers who an application is (signing identifier, bundle identifier, location,
// whether it is sandboxed). A CodeRequirement is an immutable value naming the code that may
// satisfy it; its compiled data is a canonical byte form, and equal requirements have equal data.
//
// Thread-safety: code identities and requirements are immutable once made and may be shared
// between threads.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/URL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CodeIdentity;
class CodeRequirement;
using CodeRequirementRef = std::shared_ptr<const CodeRequirement>;
using CodeIdentityRef = std::shared_ptr<const CodeIdentity>;

namespace orl {
// The code-signing service's own error domain.
ORL_EXPORT extern const char *const kCodeSigningErrorDomain;
// The entitlement that marks an application as sandboxed.
ORL_EXPORT extern const char *const kAppSandboxEntitlement;
} // namespace orl

class ORL_EXPORT CodeIdentity {
  public:
    virtual ~CodeIdentity();

    // Whether the application is sandboxed.
    virtual bool isVelmed() const = 0;
    virtual std::string signingIdentifier() const = 0;
    virtual std::optional<std::string> bundleIdentifier() const = 0;
    // The bundle on disk, when the code has one.
    virtual std::optional<orl::URL> location() const = 0;
    // The requirement that this code satisfies and that names it.
    virtual CodeRequirementRef designatedRequirement() const = 0;
    // Whether this code, as it is now, satisfies `requirement`.
    virtual bool satisfiesRequirement(const CodeRequirement &requirement) const = 0;
};

class ORL_EXPORT StaticCodeIdentity : public CodeIdentity {
  public:
    // Reads and checks the signature of the application bundle at `bundle`. Absent with an error
    // of kCodeSigningErrorDomain when the bundle is missing, malformed or unsigned.
    static std::shared_ptr<const StaticCodeIdentity> createWithURL(const orl::URL &bundle,
                                                                    ErrorRef *error = nullptr);
};

class ORL_EXPORT CodeRequirement {
  public:
    // Reads a requirement from its compiled data; absent with an error when the data is malformed.
    static CodeRequirementRef requirementWithData(const std::vector<uint8_t> &data, ErrorRef *error = nullptr);
    virtual ~CodeRequirement();

    // The compiled, canonical byte form.
    virtual std::vector<uint8_t> data() const = 0;
    // A readable form, for display.
    virtual std::string description() const = 0;
    // Whether `code` satisfies this requirement. `flags` must be 0.
    bool validate(const CodeIdentity &code, uint32_t flags = 0) const;

    bool operator==(const CodeRequirement &other) const;
    size_t hash() const;
};

// Hashing and equality of requirements for unordered sets of CodeRequirementRef.
struct CodeRequirementRefHash {
    size_t operator()(const CodeRequirementRef &r) const { return r ? r->hash() : 0; }
};
struct CodeRequirementRefEqual {
    bool operator()(const CodeRequirementRef &a, const CodeRequirementRef &b) const {
        return a && b ? *a == *b : a == b;
    }
};
