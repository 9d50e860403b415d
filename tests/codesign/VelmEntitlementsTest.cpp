// The entitlements facility: array entitlements of a signed bundle, code identities without
// entitlements, and the once-per-process lookup with its test hook.
#include <orl/CodeIdentity.h>
#include <orl/VelmEntitlements.h>

#include "codesign/ComponentRegistry.h"
#include "codesign/VelmFramework.h"
#include "support/BundleFixture.h"
#include "support/TempDir.h"
#include "support/TestSwitches.h"

#include <gtest/gtest.h>

using orl::PlistValue;

namespace {

// Used both to write the entitlement into the bundle and to read it back, so the two spellings
// cannot drift apart.
const char *const kReadOnly = "com.tevik.security.temporary-exception.shared-preference.read-only";

// A code identity of no bundle, as a test double of another service might be.
class BareIdentity : public CodeIdentity {
  public:
    // Claims to be velmed and yet carries no entitlements, so the lookup cannot rely on this
    // answer alone and has to report the lack itself.
    bool isVelmed() const override { return true; }
    std::string signingIdentifier() const override { return "com.example.Bare"; }
    std::optional<std::string> bundleIdentifier() const override { return std::nullopt; }
    std::optional<orl::URL> location() const override { return std::nullopt; }
    CodeRequirementRef designatedRequirement() const override { return nullptr; }
    bool satisfiesRequirement(const CodeRequirement &) const override { return false; }
};

} // namespace

TEST(VelmEntitlements, ArrayEntitlementsOfASignedBundle) {
    orl::test::TempDir tmp;
    orl::test::BundleSpec spec;
    spec.entitlements.set(kReadOnly,
                          PlistValue(orl::PlistArray{PlistValue("com.example.A"), PlistValue("b")}));
    // An empty array and a missing key are different answers: the first reads back as an empty
    // vector, the second as nullopt.
    spec.entitlements.set("empty", PlistValue(orl::PlistArray{}));
    // One element that is not a string spoils the whole array: the result is nullopt, not a vector
    // holding just "a".
    spec.entitlements.set("mixed", PlistValue(orl::PlistArray{PlistValue("a"), PlistValue(int64_t(1))}));
    // A single string is not promoted to an array of one element, so the array lookup gives
    // nullopt for it.
    spec.entitlements.set("scalar", PlistValue("com.example.A"));
    auto identity = StaticCodeIdentity::createWithURL(
        orl::URL::fileURLWithPath(orl::test::makeSignedBundle(tmp.sub("App.app"), spec)));
    ASSERT_TRUE(identity);

    auto facility = orl::VelmFramework::entitlementsClass();
    ASSERT_TRUE(facility);
    ErrorRef error;
    auto entitlements = facility->entitlementsForCode(*identity, &error);
    // The message is evaluated only when the assertion fails, so the error is not dereferenced
    // after a success.
    ASSERT_TRUE(entitlements) << error->summary();
    EXPECT_EQ(entitlements->arrayEntitlementForKey(kReadOnly),
              (std::vector<std::string>{"com.example.A", "b"}));
    EXPECT_EQ(entitlements->arrayEntitlementForKey("empty"), std::vector<std::string>{});
    EXPECT_EQ(entitlements->arrayEntitlementForKey("mixed"), std::nullopt);
    EXPECT_EQ(entitlements->arrayEntitlementForKey("scalar"), std::nullopt);
    EXPECT_EQ(entitlements->arrayEntitlementForKey("missing"), std::nullopt);
    // The spec above does not set this key, so the value read here comes from the fixture.
    EXPECT_EQ(entitlements->boolEntitlementForKey(orl::kAppSandboxEntitlement), true);
}

TEST(VelmEntitlements, AnIdentityWithoutEntitlementsGivesAnError) {
    ErrorRef error;
    EXPECT_FALSE(VelmEntitlements::entitlementsForCode(BareIdentity(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kCodeSigningErrorDomain);
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorNoEntitlements);
}

// The steps depend on their order: the first lookup must come before the component is
// unregistered, or there would be no cached result to keep.
TEST(VelmFramework, LookupIsCachedAndTheTestHookMakesItAbsent) {
    const auto *found = orl::VelmFramework::entitlementsClass();
    ASSERT_TRUE(found);
    EXPECT_STREQ(found->className(), "VelmEntitlements");
    EXPECT_EQ(orl::ComponentRegistry::shared().classNamed("com.tevik.Velm", "VelmEntitlements"), found);

    // The result of the first lookup stays, whatever happens to the registry afterwards.
    ASSERT_TRUE(orl::ComponentRegistry::shared().unregisterComponent("com.tevik.Velm"));
    EXPECT_EQ(orl::VelmFramework::entitlementsClass(), found);

    // The switch forgets the cached result: absent until it is put back.
    orl::test::TestSwitches::setVelmComponentAbsent(true);
    EXPECT_EQ(orl::VelmFramework::entitlementsClass(), nullptr);
    // Asked twice because absence must last: a null result must not send the second call back to a
    // successful lookup.
    EXPECT_EQ(orl::VelmFramework::entitlementsClass(), nullptr);
    orl::test::TestSwitches::setVelmComponentAbsent(false);
    // The same object returns although the component was unregistered above, so pointers taken
    // before the switch compare equal again.
    EXPECT_EQ(orl::VelmFramework::entitlementsClass(), found);
}
