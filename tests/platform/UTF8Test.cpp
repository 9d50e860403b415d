// Strict UTF-8: what the property-list rules, the wildcard matcher and orlctl's quoting accept.
#include <orl/UTF8.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Sequence {
    std::string bytes;
    size_t length; // of the first sequence, 0 when it is not one
    char32_t codePoint;
};

const std::vector<Sequence> kSequences = {
    {"A", 1, U'A'},
    {"\x7F", 1, 0x7F},
    {"\xC2\x80", 2, 0x80},
    {"\xDF\xBF", 2, 0x7FF},
    {"\xE0\xA0\x80", 3, 0x800},
    {"\xEF\xBF\xBD", 3, 0xFFFD},
    {"\xF0\x90\x80\x80", 4, 0x10000},
    {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
    {"\xC0\x80", 0, 0},         // overlong NUL
    {"\xC1\xBF", 0, 0},         // overlong
    {"\xE0\x9F\xBF", 0, 0},     // overlong three bytes
    {"\xF0\x8F\xBF\xBF", 0, 0}, // overlong four bytes
    {"\xED\xA0\x80", 0, 0},     // surrogate U+D800
    {"\xED\xBF\xBF", 0, 0},     // surrogate U+DFFF
    {"\xF4\x90\x80\x80", 0, 0}, // above U+10FFFF
    {"\xF5\x80\x80\x80", 0, 0}, // no such lead byte
    {"\x80", 0, 0},             // a continuation byte alone
    {"\xC3", 0, 0},             // cut short
    {"\xE2\x82", 0, 0},         // cut short
    {"\xE2\x28\xA1", 0, 0},     // not a continuation byte
};

TEST(UTF8, DecodesEachValidSequenceAndRefusesEveryOtherByteString) {
    for (const auto &sequence : kSequences) {
        char32_t codePoint = 0;
        EXPECT_EQ(orl::utf8::decode(sequence.bytes, 0, &codePoint), sequence.length)
            << testing::PrintToString(sequence.bytes);
        if (sequence.length != 0) {
            EXPECT_EQ(codePoint, sequence.codePoint);
        }
        // Validation agrees with decoding, also behind a run of ASCII long enough for the fast path.
        EXPECT_EQ(orl::utf8::isValid(sequence.bytes), sequence.length == sequence.bytes.size());
        EXPECT_EQ(orl::utf8::isValid("0123456789abcdef" + sequence.bytes + "xyz"),
                  sequence.length == sequence.bytes.size())
            << testing::PrintToString(sequence.bytes);
    }
}

TEST(UTF8, DecodesAtAnOffsetAndNotPastTheEnd) {
    const std::string text = "a\xC3\xA9z";
    char32_t codePoint = 0;
    EXPECT_EQ(orl::utf8::decode(text, 1, &codePoint), 2U);
    EXPECT_EQ(codePoint, U'\u00E9');
    EXPECT_EQ(orl::utf8::decode(text, 2, &codePoint), 0U); // the middle of a sequence
    EXPECT_EQ(orl::utf8::decode(text, text.size(), &codePoint), 0U);
    EXPECT_TRUE(orl::utf8::isValid(""));
}

} // namespace
