// Hexadecimal text of key bytes and its strict reading.
#include "codesign/Hex.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Checks hex text against a fixed four-byte value. Encoding gives lower case, while decoding fills
// a buffer of known size and accepts either case.
TEST(Hex, EncodesLowerCaseAndReadsBackEitherCase) {
    const std::array<uint8_t, 4> bytes{0x00, 0x9f, 0xa0, 0xff};
    EXPECT_EQ(orl::hex::encode(bytes.data(), bytes.size()), "009fa0ff");
    for (const char *text : {"009fa0ff", "009FA0FF", "009Fa0fF"}) {
        std::array<uint8_t, 4> out{};
        EXPECT_TRUE(orl::hex::decode(text, out.data(), out.size())) << text;
        EXPECT_EQ(out, bytes) << text;
    }
}

TEST(Hex, RejectsAnyOtherText) {
    // Four bytes need exactly eight digits. The last five texts have that length, so only their
    // characters can rule them out.
    for (const char *text :
         {"", "009fa0f", "009fa0ff0", "009fa0fg", "009fa0f ", " 09fa0ff", "0x9fa0ff", "009f-0ff"}) {
        std::array<uint8_t, 4> out{};
        EXPECT_FALSE(orl::hex::decode(text, out.data(), out.size())) << '"' << text << '"';
    }
}

} // namespace
