// Code requirements: round trips through their compiled data, equality and set membership, and
// refusal of malformed data.
#include <orl/BundleRequirement.h>
#include <orl/CodeIdentity.h>
#include <orl/SigningKey.h>

#include <gtest/gtest.h>
#include <unordered_set>

namespace {

// Checks code requirements, which tie an identifier to either a signer key or a code digest. A
// fixed sample of five requirements feeds the round trip and set tests, while the refusal tests
// start from one valid encoding and damage it. Data flows from a factory call to data(), then back
// through requirementWithData(), and the result is compared with where it started. Refusals must
// yield an error in the code signing domain: an invalid argument for a bad identifier, malformed
// for bad bytes. The tests share no state, since the helpers build new objects on each call.
orl::SignerPublicKey keyOf(uint8_t fill) {
    orl::SignerPublicKey key;
    key.fill(fill);
    return key;
}

// The first entry is the base: the second differs from it only in key, the third only in
// identifier, and the fourth only in kind, with the same fill bytes. The fifth has the longest
// identifier allowed. An equality or hash that overlooked one of these parts would merge two
// entries.
std::vector<CodeRequirementRef> someRequirements() {
    return {
        orl::BundleRequirement::requirementForSigner("com.example.App", keyOf(1)),
        orl::BundleRequirement::requirementForSigner("com.example.App", keyOf(2)),
        orl::BundleRequirement::requirementForSigner("com.example.Other", keyOf(1)),
        orl::BundleRequirement::requirementForCodeDigest("com.example.App", keyOf(1)),
        orl::BundleRequirement::requirementForCodeDigest(
            std::string(orl::BundleRequirement::kMaxIdentifierLength, 'x'), keyOf(3)),
    };
}

} // namespace

TEST(BundleRequirement, RoundTripsThroughItsData) {
    for (const auto &requirement : someRequirements()) {
        ASSERT_TRUE(requirement);
        ErrorRef error;
        auto back = CodeRequirement::requirementWithData(requirement->data(), &error);
        // The dereferences below need a non-null result, hence ASSERT. The summary is evaluated
        // only when the check fails, which is when an error is expected to exist.
        ASSERT_TRUE(back) << error->summary();
        EXPECT_TRUE(*back == *requirement) << requirement->description();
        EXPECT_EQ(back->data(), requirement->data());
        EXPECT_EQ(back->description(), requirement->description());
    }
}

TEST(BundleRequirement, EqualRequirementsAreOneSetMember) {
    // The two functors decide membership. Because someRequirements() builds new objects on each
    // call, a set that went by address would grow with every pass.
    std::unordered_set<CodeRequirementRef, orl::CodeRequirementRefHash, orl::CodeRequirementRefEqual> set;
    for (const auto &requirement : someRequirements())
        set.insert(requirement);
    // The same requirements made again, and read back from their data.
    for (const auto &requirement : someRequirements()) {
        set.insert(requirement);
        set.insert(CodeRequirement::requirementWithData(requirement->data()));
    }
    // Five requirements are inserted three times over, 15 inserts in total, and five members must
    // remain.
    EXPECT_EQ(set.size(), someRequirements().size());
    EXPECT_EQ(set.count(orl::BundleRequirement::requirementForSigner("com.example.App", keyOf(2))), 1u);
    // The set holds this identifier with fill 2 as a signer and with fill 1 as a digest, so a hit
    // here would mean that the kind was left out of the comparison.
    EXPECT_EQ(set.count(orl::BundleRequirement::requirementForCodeDigest("com.example.App", keyOf(2))), 0u);
}

TEST(BundleRequirement, HasAReadableForm) {
    // The quote inside the identifier must come out escaped, or the quoted part of the description
    // would seem to end early.
    auto signer = orl::BundleRequirement::requirementForSigner("com.ex\"ample", keyOf(0));
    EXPECT_EQ(signer->description(),
              "identifier \"com.ex\\\"ample\" and signer key " + orl::SigningKey::fingerprint(keyOf(0)));
    auto digest = orl::BundleRequirement::requirementForCodeDigest("a", keyOf(0xAB));
    std::string hex;
    for (int i = 0; i < 32; ++i)
        hex += "ab";
    EXPECT_EQ(digest->description(), "identifier \"a\" and code digest " + hex);
}

TEST(BundleRequirement, RefusesUnusableIdentifiers) {
    // The explicit length 3 keeps the NUL and the b; built from the bare literal, the string would
    // stop at "a", which is a usable identifier. The last one is a single character over the limit
    // that someRequirements() reaches.
    for (const std::string &identifier :
         {std::string(), std::string("a\0b", 3),
          std::string(orl::BundleRequirement::kMaxIdentifierLength + 1, 'x')}) {
        // Declared inside the loop, so an error left by one identifier cannot satisfy the checks
        // for the next.
        ErrorRef error;
        EXPECT_FALSE(orl::BundleRequirement::requirementForSigner(identifier, keyOf(1), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), orl::kCodeSigningErrorDomain);
        EXPECT_EQ(error->code(), orl::kCodeSigningErrorInvalidArgument);
    }
}

TEST(BundleRequirement, RejectsMalformedData) {
    const std::vector<uint8_t> good = orl::BundleRequirement::requirementForSigner("ab", keyOf(7))->data();
    // Returns a changed copy and leaves good intact for the later cases. As the cases show, byte 0
    // is the version, byte 1 the kind, byte 3 the identifier length (2 for "ab") and byte 4 the
    // first identifier character.
    auto with = [&](size_t index, uint8_t value) {
        auto d = good;
        d[index] = value;
        return d;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"header only", {1, 1, 0}},
        {"unknown version", with(0, 2)},
        {"unknown kind", with(1, 3)},
        {"kind zero", with(1, 0)},
        {"empty identifier", {1, 1, 0, 0}},
        {"identifier longer than the data", with(3, 200)},
        {"identifier length too short", with(3, 1)},
        {"truncated value", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"trailing byte",
         [&] {
             auto d = good;
             d.push_back(0);
             return d;
         }()},
        {"NUL in identifier", with(4, 0)},
    };
    for (const auto &c : cases) {
        ErrorRef error;
        EXPECT_FALSE(CodeRequirement::requirementWithData(c.data, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), orl::kCodeSigningErrorDomain) << c.name;
        EXPECT_EQ(error->code(), orl::kCodeSigningErrorRequirementMalformed) << c.name;
    }
    // The undamaged bytes must still parse, which shows that the cases built from them fail
    // because of their one change.
    EXPECT_TRUE(CodeRequirement::requirementWithData(good));
}

// Every prefix and every single-byte change of valid data is either rejected or read as a
// requirement whose data is exactly the input: there is one encoding per requirement.
TEST(BundleRequirement, DataHasOneEncodingPerRequirement) {
    const std::vector<uint8_t> good =
        orl::BundleRequirement::requirementForCodeDigest("com.x", keyOf(9))->data();
    // The bound is inclusive, so the last pass hands over the complete data and must be the one
    // that succeeds.
    for (size_t length = 0; length <= good.size(); ++length) {
        std::vector<uint8_t> prefix(good.begin(), good.begin() + length);
        auto r = CodeRequirement::requirementWithData(prefix);
        if (r) {
            EXPECT_EQ(r->data(), prefix);
        }
        EXPECT_EQ(bool(r), length == good.size());
    }
    for (size_t i = 0; i < good.size(); ++i)
        for (int v = 0; v < 256; ++v) {
            auto d = good;
            d[i] = static_cast<uint8_t>(v);
            // Acceptance is no failure here: v also takes the byte's original value, and a changed
            // digest byte simply names another digest. What must hold is that accepted input comes
            // back unchanged from data().
            if (auto r = CodeRequirement::requirementWithData(d)) {
                EXPECT_EQ(r->data(), d);
            }
        }
}
