#include <orl/ORLContainer.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

bool onlyAllowedCharacters(const std::string &s) {
    for (unsigned char c : s)
        if (!(std::isalnum(c) && c < 0x80) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

struct IdentifierCase {
    const char *signingId;
    const char *expected;
};

void PrintTo(const IdentifierCase &c, std::ostream *os) {
    *os << '"' << c.signingId << '"';
}

class ContainerIdentifierTable : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(ContainerIdentifierTable, Maps) {
    const auto &c = GetParam();
    std::string id = ORLContainer::containerIdentifierForAppSigningId(c.signingId);
    EXPECT_EQ(id, c.expected);
    EXPECT_TRUE(onlyAllowedCharacters(id)) << id;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerIdentifierTable,
    ::testing::Values(IdentifierCase{"com.example.App", "com.example.App"},
                      IdentifierCase{"com.example/App 2", "com.example-App-2"},
                      IdentifierCase{"a_b-c.D9", "a_b-c.D9"}, IdentifierCase{"", ""},
                      // Every ASCII character outside the allowed set becomes one '-'.
                      IdentifierCase{"a~b!c@d#e$f%g^h&i*j(k)l+m=n[o]p{q}r|s\\t:u;v\"w'x<y>z,?`",
                                     "a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q-r-s-t-u-v-w-x-y-z---"},
                      IdentifierCase{"tab\there\nnul", "tab-here-nul"},
                      // Letters with accents lose them; ß has a two-letter ASCII form.
                      IdentifierCase{"com.café.Grüße", "com.cafe.Grusse"},
                      // Other scripts are transliterated; the blanks that the transliteration
                      // puts around Han words are then replaced.
                      IdentifierCase{"jp.日本語", "jp.-ri-ben-yu"}, IdentifierCase{"ru.Привет", "ru.Privet"},
                      // What has no ASCII form is one '-' per character (an emoji is one
                      // character though it takes two UTF-16 units).
                      IdentifierCase{"app.😀", "app.-"}, IdentifierCase{"☃☃x", "--x"},
                      // Ill-formed UTF-8 and noncharacters have no ASCII form either.
                      IdentifierCase{"a\xff"
                                     "b",
                                     "a-b"},
                      IdentifierCase{"a\xef\xbf\xbe", "a-"},
                      // A character that transliterates to nothing is still replaced, never
                      // dropped (a lone virama; a Devanagari letter the rules lack), while a
                      // combining accent on a base letter just goes with its base.
                      IdentifierCase{"\xe0\xa5\x8d", "-"}, IdentifierCase{"x.\xe0\xa4\x84", "x.-"},
                      IdentifierCase{"cafe\xcc\x81", "cafe"}));

TEST(ContainerIdentifier, EmbeddedNulIsReplaced) {
    EXPECT_EQ(ORLContainer::containerIdentifierForAppSigningId(std::string("a\0b", 3)), "a-b");
}

// The transliterator is shared by the whole process; concurrent conversions must neither race
// nor mix their results.
TEST(ContainerIdentifier, ConcurrentConversionsAgree) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"com.café.Grüße", "com.cafe.Grusse"},
        {"jp.日本語", "jp.-ri-ben-yu"},
        {"ru.Привет", "ru.Privet"},
        {"app.😀", "app.-"},
        {"com.example/App 2", "com.example-App-2"}};
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const auto &[in, out] = cases[(t + i) % cases.size()];
                if (ORLContainer::containerIdentifierForAppSigningId(in) != out) ++failures[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
