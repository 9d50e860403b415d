/*
 * Checks how a container's access list drops duplicates, makes changed copies and decides whether
 * code is allowed. signer() builds requirements whose data depends on the identifier and key byte,
 * and CountingCode plays the code being judged: it accepts the requirement data it was given and
 * counts the questions. That count, set against the size of the list, shows whether allowsCode
 * stops early.
 */
#include <orl/BundleRequirement.h>
#include <orl/ORLContainerACL.h>

#include "support/FakeCodeIdentity.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// Fills the whole key with one byte, so two calls with the same arguments give separate objects
// with equal contents, which the duplicate and removal tests rely on.
orl::BundleRequirementRef signer(const std::string &id, uint8_t keyByte) {
    orl::SignerPublicKey key{};
    key.fill(keyByte);
    auto r = orl::BundleRequirement::requirementForSigner(id, key);
    EXPECT_TRUE(r);
    return r;
}

// Code that satisfies exactly the requirements it was told to, counting how often it is asked.
class CountingCode : public orl::test::FakeCodeIdentity {
  public:
    CountingCode(std::vector<std::vector<uint8_t>> accepted)
        : FakeCodeIdentity("com.example.App", true), _accepted(std::move(accepted)) {}
    bool satisfiesRequirement(const CodeRequirement &requirement) const override {
        ++asked;
        // Matches by bytes, so a requirement rebuilt from its data is recognised as well.
        for (auto &a : _accepted)
            if (a == requirement.data()) return true;
        return false;
    }
    // Mutable because satisfiesRequirement is const and still has to count.
    mutable int asked = 0;

  private:
    std::vector<std::vector<uint8_t>> _accepted;
};

TEST(ContainerACL, EmptyListAllowsNothing) {
    auto acl = ORLContainerACL::containerACLWithCodeRequirements({});
    EXPECT_EQ(acl->count(), 0u);
    EXPECT_TRUE(acl->requirementsData().empty());
    CountingCode code({signer("com.example.App", 1)->data()});
    EXPECT_FALSE(acl->allowsCode(code));
    EXPECT_EQ(code.asked, 0);
}

TEST(ContainerACL, EqualRequirementsAreHeldOnce) {
    // a2 is a second object equal to a; a count of 2 for three members shows that contents are
    // compared, not pointers.
    auto a = signer("com.example.A", 1), b = signer("com.example.B", 2), a2 = signer("com.example.A", 1);
    auto fromData = ORLContainerACL::containerACLWithCodeRequirementData(
        orl::PlistArray{orl::PlistValue(a->data()), orl::PlistValue(b->data()), orl::PlistValue(a2->data())});
    EXPECT_EQ(fromData->count(), 2u);
    EXPECT_TRUE(fromData->containsRequirement(a2));
    EXPECT_EQ(fromData->requirementsData(), (ORLContainerACL::DataSet{a->data(), b->data()}));
    EXPECT_EQ(ORLContainerACL::containerACLWithCodeRequirements({a, b, a2})->count(), 2u);
}

TEST(ContainerACL, AddingAndRemovingMakeNewListsAndLeaveTheReceiver) {
    auto a = signer("com.example.A", 1), b = signer("com.example.B", 2), c = signer("com.example.C", 3);
    auto acl = ORLContainerACL::containerACLWithCodeRequirements({a, b});
    auto added = acl->containerACLByAddingCodeRequirement(c);
    // A freshly built equal requirement is enough to remove a.
    auto removed = acl->containerACLByRemovingCodeRequirement(signer("com.example.A", 1));
    auto unchanged = acl->containerACLByRemovingCodeRequirement(c);
    EXPECT_EQ(acl->count(), 2u);
    EXPECT_EQ(added->count(), 3u);
    EXPECT_EQ(removed->count(), 1u);
    EXPECT_FALSE(removed->containsRequirement(a));
    EXPECT_NE(unchanged, acl) << "a new list even when nothing changed";
    EXPECT_EQ(unchanged->requirementsData(), acl->requirementsData());
}

TEST(ContainerACL, AllowsCodeStopsAtTheFirstSatisfiedRequirement) {
    auto a = signer("com.example.A", 1), b = signer("com.example.B", 2);
    auto acl = ORLContainerACL::containerACLWithCodeRequirements({a, b});
    CountingCode both({a->data(), b->data()});
    EXPECT_TRUE(acl->allowsCode(both));
    EXPECT_EQ(both.asked, 1);
    // The number of questions is not checked here, since it depends on which requirement the list
    // tries first. A refusal has to try both.
    CountingCode onlyB({b->data()});
    EXPECT_TRUE(acl->allowsCode(onlyB));
    CountingCode none({});
    EXPECT_FALSE(acl->allowsCode(none));
    EXPECT_EQ(none.asked, 2);
}

// A member of the wrong type or a null raises, whereas data that cannot be read as a requirement
// is skipped, as the next test shows.
TEST(ContainerACL, WrongMembersRaiseInvalidArgument) {
    try {
        ORLContainerACL::containerACLWithCodeRequirementData(orl::PlistArray{orl::PlistValue("not data")});
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Expected CxData, got string");
    }
    EXPECT_THROW(ORLContainerACL::containerACLWithCodeRequirements({nullptr}), std::invalid_argument);
}

TEST(ContainerACL, UnreadableRequirementDataIsSkipped) {
    auto a = signer("com.example.A", 1);
    auto acl = ORLContainerACL::containerACLWithCodeRequirementData(
        orl::PlistArray{orl::PlistValue(a->data()), orl::PlistValue(orl::PlistData{0xFF, 0x00}),
                        orl::PlistValue(orl::PlistData{})});
    EXPECT_EQ(acl->count(), 1u);
    EXPECT_TRUE(acl->containsRequirement(a));
}

} // namespace
