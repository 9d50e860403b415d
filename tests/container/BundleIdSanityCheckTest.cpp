#include <orl/ORLBundleIdPassesSanityCheck.h>
#include <orl/ORLContainerErrors.h>

#include <orl/Log.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct BadCase {
    std::string id;
    uint64_t offset;
    std::string shown; // the identifier as the message shows it
};

TEST(BundleIdSanityCheck, GoodIdentifiersPass) {
    for (const char *id : {"com.example.app", "", "com.example-app_2", "com.café.日本語", "app.😀", "a b"}) {
        ErrorRef error;
        EXPECT_TRUE(ORLBundleIdPassesSanityCheck(id, &error)) << id;
        EXPECT_FALSE(error) << id;
    }
}

TEST(BundleIdSanityCheck, FirstForbiddenCharacterAndItsUtf16Offset) {
    const BadCase cases[] = {
        {"com.example/app", 11, "com.example/app"},
        {"a$b", 1, "a$b"},
        {"${x}", 0, "${x}"},
        {"a{", 1, "a{"},
        {"a}", 1, "a}"},
        {"a*", 1, "a*"},
        {"a?", 1, "a?"},
        {"a%", 1, "a%"},
        {"a'", 1, "a'"},
        {"a\"", 1, "a\""},
        // A character outside the BMP counts two UTF-16 units, a BMP one counts one.
        {"😀/", 2, "😀/"},
        {"é😀x/", 4, "é😀x/"},
        // Newlines and control characters.
        {"a\nb", 1, "a\nb"},
        {"ab\r", 2, "ab\r"},
        {"a\xc2\x85", 1, "a\xc2\x85"},
        {"a\xe2\x80\xa8", 1, "a\xe2\x80\xa8"},
        {"a\tb", 1, "a\tb"},
        {"a\x7f", 1, "a\x7f"},
        {std::string("a\0b", 3), 1, std::string("a\0b", 3)},
        {"a\xe2\x80\x8b", 1, "a\xe2\x80\x8b"}, // zero-width space, a format character
        // Illegal characters: a noncharacter and an unassigned code point.
        {"ab\xef\xbf\xbe", 2, "ab\xef\xbf\xbe"},
        {"\xcd\xb8z", 0, "\xcd\xb8z"}, // U+0378 is unassigned
        // Ill-formed UTF-8 fails where it stands and is shown as U+FFFD.
        {"ab\xff", 2, "ab\xef\xbf\xbd"},
        {"\xe6\x97", 0, "\xef\xbf\xbd"},
        {"x\xed\xa0\x80y", 1, "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy"}, // an encoded surrogate
    };
    for (const auto &c : cases) {
        ErrorRef error;
        EXPECT_FALSE(ORLBundleIdPassesSanityCheck(c.id, &error)) << c.id;
        ASSERT_TRUE(error) << c.id;
        EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
        EXPECT_EQ(error->code(), orl::kPOSIXInvalidInputCode);
        EXPECT_EQ(error->userInfo().size(), 1u);
        EXPECT_EQ(error->localizedDescription(),
                  "invalid character in bundle Id \"" + c.shown + "\" at offset " + std::to_string(c.offset))
            << c.id;
    }
}

TEST(BundleIdSanityCheck, WithoutOutParameter) {
    EXPECT_FALSE(ORLBundleIdPassesSanityCheck("a/b"));
    EXPECT_TRUE(ORLBundleIdPassesSanityCheck("a.b"));
}

} // namespace
