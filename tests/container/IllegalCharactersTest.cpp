/*
 * Pins which code points count as illegal, then compares the predicate with the frozen ICU set
 * over the whole code space.
 */
#include "container/IllegalCharacters.h"
#include "platform/LibIcu.h"

#include <gtest/gtest.h>

namespace {

TEST(IllegalCharacters, NoncharactersUnassignedAndOutOfRange) {
    for (UChar32 c : {0xFFFE, 0xFFFF, 0xFDD0, 0xFDEF, 0x1FFFE, 0x10FFFF, 0x0378, 0xE0080, 0x110000, -1})
        EXPECT_TRUE(orl::isIllegalCharacter(c)) << std::hex << c;
    // 0xFDCF and 0xFDF0 border the noncharacter range 0xFDD0 to 0xFDEF; private-use 0xE000 and the
    // surrogate 0xD800 are accepted too.
    for (UChar32 c : {0x41, 0x00, 0x0A, 0xE9, 0x65E5, 0x1F600, 0xFFFD, 0xFDCF, 0xFDF0, 0xE000, 0xD800})
        EXPECT_FALSE(orl::isIllegalCharacter(c)) << std::hex << c;
}

TEST(IllegalCharacters, SetAgreesWithPredicate) {
    const USet *set = orl::illegalCharacterSet();
    ASSERT_NE(set, nullptr) << orl::libicu::loadError();
    EXPECT_TRUE(uset_isFrozen(set));
    for (UChar32 c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(uset_contains(set, c), orl::isIllegalCharacter(c)) << std::hex << c;
}

} // namespace
