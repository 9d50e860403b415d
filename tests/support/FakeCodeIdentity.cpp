/*
 * Builds an identity from values held in memory and derives its requirement from the signing
 * identifier afresh on each request. Two identities match when their requirement bytes are equal,
 * so the flag, the location and the bundle identifier play no part in it.
 */
#include "support/FakeCodeIdentity.h"

#include <vector>

namespace orl::test {

namespace {

// A requirement whose compiled data is "identifier=" followed by the signing identifier.
class FakeRequirement : public CodeRequirement {
  public:
    explicit FakeRequirement(std::string identifier) : _identifier(std::move(identifier)) {}
    std::vector<uint8_t> data() const override {
        std::string text = "identifier=" + _identifier;
        return {text.begin(), text.end()};
    }
    std::string description() const override { return "identifier \"" + _identifier + "\""; }

  private:
    std::string _identifier;
};

} // namespace

FakeCodeIdentity::FakeCodeIdentity(std::string signingIdentifier, bool velmed,
                                   std::optional<orl::URL> location,
                                   std::optional<std::string> bundleIdentifier)
    : _signingIdentifier(std::move(signingIdentifier)), _velmed(velmed), _location(std::move(location)),
      _bundleIdentifier(std::move(bundleIdentifier)) {}

std::shared_ptr<const FakeCodeIdentity> FakeCodeIdentity::make(std::string signingIdentifier, bool velmed,
                                                               std::optional<orl::URL> location) {
    // The bundle identifier is left at its default, nullopt; a test that needs one uses the
    // constructor.
    return std::make_shared<const FakeCodeIdentity>(std::move(signingIdentifier), velmed,
                                                    std::move(location));
}

CodeRequirementRef FakeCodeIdentity::designatedRequirement() const {
    return std::make_shared<const FakeRequirement>(_signingIdentifier);
}

bool FakeCodeIdentity::satisfiesRequirement(const CodeRequirement &requirement) const {
    // Compares bytes, not objects or classes: an identity signed "a" accepts whatever requirement
    // yields the bytes of "identifier=a", and refuses "identifier=ab".
    return requirement.data() == designatedRequirement()->data();
}

} // namespace orl::test
