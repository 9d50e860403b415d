// Lossy ASCII conversion of container identifiers: transliteration, the characters it would drop,
// and what stays non-ASCII.
#include "container/LossyASCII.h"

#include <gtest/gtest.h>

namespace {

TEST(LossyASCII, TransliteratesAndReplacesWhatRemains) {
    const struct {
        const char *text;
        const char *ascii;
    } cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"Caf\xc3\xa9", "Cafe"},
        {"Stra\xc3\x9f"
         "e",
         "Strasse"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "ri ben yu"},          // lengthens: three units become nine
        {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "Moskva"}, // Cyrillic
        {"\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1", "Omega"},          // Greek
        {"\xea\xb0\x80\xeb\x82\x98", "gana"},                           // Hangul syllables
        {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", "gag"},                // Hangul jamo: one cluster
        {"a\xcc\x81", "a"},                                             // base and combining mark
        {"\xcc\x81", "?"},                                              // a mark with no base
        {"\xf0\x9f\x98\x80 smile", "? smile"},                          // emoji
        {"\xef\xb7\x90", "?"},                                          // a noncharacter
        {"x\xffy", "x?y"},                                              // ill-formed UTF-8
        {"\xed\xa0\x80", "???"},                                        // an encoded surrogate
        {"\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9", "al?rbyt"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orl::lossyASCII(c.text), c.ascii) << c.text;
}

} // namespace
