// An in-memory code identity for tests: a signing identifier, a sandbox flag, an optional bundle
// location and bundle identifier. Its designated requirement names its signing identifier, and
// it satisfies exactly the requirements that name the same identifier.
#pragma once

#include <orl/CodeIdentity.h>

#include <memory>
#include <optional>
#include <string>

namespace orl::test {

class FakeCodeIdentity : public CodeIdentity {
  public:
    FakeCodeIdentity(std::string signingIdentifier, bool velmed,
                     std::optional<orl::URL> location = std::nullopt,
                     std::optional<std::string> bundleIdentifier = std::nullopt);

    static std::shared_ptr<const FakeCodeIdentity> make(std::string signingIdentifier, bool velmed,
                                                        std::optional<orl::URL> location = std::nullopt);

    bool isVelmed() const override { return _velmed; }
    std::string signingIdentifier() const override { return _signingIdentifier; }
    std::optional<std::string> bundleIdentifier() const override { return _bundleIdentifier; }
    std::optional<orl::URL> location() const override { return _location; }
    CodeRequirementRef designatedRequirement() const override;
    bool satisfiesRequirement(const CodeRequirement &requirement) const override;

  private:
    std::string _signingIdentifier;
    bool _velmed;
    std::optional<orl::URL> _location;
    std::optional<std::string> _bundleIdentifier;
};

} // namespace orl::test
