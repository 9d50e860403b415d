#include "container/WildcardMatcher.h"

#include <gtest/gtest.h>

using orl::WildcardMatcher;

TEST(WildcardMatcherTest, StarsQuestionMarksAndFullCaseFolding) {
    const struct {
        const char *pattern;
        const char *name;
        bool matches;
    } cases[] = {
        {"com.example.app.plist", "COM.EXAMPLE.APP.PLIST", true},
        {"com.example.app.*.plist", "com.example.app.extra.plist", true},
        {"com.example.app.*.plist", "com.example.app..plist", true},
        {"com.example.app.*.plist", "com.example.app.plist", false},
        {"com.example.app.*.plist", "com.example.apps.plist", false},
        {"*.VqSharedFileList.plist", "com.example.app.vqsharedfilelist.PLIST", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c",
         "a\xc3\xa9"
         "c",
         true}, // one character, two bytes
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"stra\xc3\x9f"
         "e.plist",
         "STRASSE.PLIST", true}, // full folding: sharp s is "ss"
        {"\xe2\x84\xaa"
         "ey",
         "key", true}, // Kelvin sign folds to k
        {"a*b*c*d", "aXXbYYcZZd", true},
        {"a*b*c*d", "aXXbYYcZZ", false},
        {"[ab]", "a", false},     // no character classes
        {"x\xff", "X\xff", true}, // not UTF-8: ASCII letters folded
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(WildcardMatcher(c.pattern).matches(c.name), c.matches);
    }
}

TEST(WildcardMatcherTest, ManyStarsAgainstALongNameStayQuick) {
    // Backtracking over every star would take exponential time; this finishes at once.
    const std::string pattern = std::string(30, '*') + "b";
    EXPECT_FALSE(WildcardMatcher(pattern).matches(std::string(5000, 'a')));
}
