// The variable-reference scanner finds exactly what the regular expression "\$\{([^}]+)\}" finds
// (ICU, default options, over the same UTF-8 text), on hand-picked and on random specifications.
#include "mutable/PathVariables.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unicode/regex.h>
#include <unicode/utext.h>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>; // (begin, end) of the match and of the name

// Turns each reference into two half-open ranges, the whole match and then the name, to line up
// with the start and end offsets of the regular expression. For "${a}" that is (0,4) and (2,3).
Ranges scanned(std::string_view text) {
    Ranges out;
    orl::VariableReferenceScanner scanner(text);
    orl::VariableReference r;
    while (scanner.next(r)) {
        out.emplace_back(r.begin, r.begin + r.length);
        out.emplace_back(r.nameBegin, r.nameBegin + r.nameLength);
    }
    return out;
}

// The yardstick for the scanner. The pattern is compiled once and kept, because every matcher made
// from it refers back to it.
class ReferencePattern {
  public:
    ReferencePattern() {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        _pattern.reset(
            icu::RegexPattern::compile(icu::UnicodeString(u"\\$\\{([^}]+)\\}"), 0, parseError, status));
        EXPECT_TRUE(U_SUCCESS(status));
    }
    Ranges matched(std::string_view text) const {
        Ranges out;
        UErrorCode status = U_ZERO_ERROR;
        // The text is read in place as UTF-8, so offsets come back as byte positions, comparable
        // with the scanner's. Passing the length keeps an embedded NUL from ending the text. The
        // UText allocated here is freed by utext_close.
        UText *input = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        std::unique_ptr<icu::RegexMatcher> matcher(_pattern->matcher(status));
        EXPECT_TRUE(U_SUCCESS(status));
        matcher->reset(input);
        while (matcher->find(status) && U_SUCCESS(status)) {
            out.emplace_back(matcher->start64(status), matcher->end64(status));
            out.emplace_back(matcher->start64(1, status), matcher->end64(1, status));
        }
        EXPECT_TRUE(U_SUCCESS(status));
        utext_close(input);
        return out;
    }

  private:
    std::unique_ptr<icu::RegexPattern> _pattern;
};

TEST(VariableReferenceScanner, AgreesWithTheRegularExpression) {
    ReferencePattern pattern;
    const std::string corpus[] = {
        "",
        "${home}/Library",
        "${library}/Preferences/${bundleid}.plist",
        "${}",
        "${}}",
        "${}${a}",
        "$${a}",
        "${${a}",
        "${a${b}}",
        "${a}}${b",
        "${",
        "$",
        "{}",
        "${ home}",
        "${a\nb}",
        "${HÖME}/x/${é}",
        "\xff${\xfe}\x80",
        "~/${x}/../${y}",
        std::string("${a\0b}/\0${c}", 13),
        "${{}}",
        "}${}{${}}${x}",
    };
    // A name runs to the first closing brace and may itself contain "${". So "${a${b}}" gives one
    // match (0,7) with the name at (2,6), and "${}${a}" matches only from offset 3.
    for (const auto &text : corpus)
        EXPECT_EQ(scanned(text), pattern.matched(text)) << "text: '" << text << "'";

    // Random texts over an alphabet rich in the pattern's characters, with a multi-byte letter.
    std::mt19937 random(20240115);
    const std::string pieces[] = {"$", "{", "}", "${", "a", "/", "\xc3\xa9", "\0", "${home}", "B"};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            // The "\0" entry becomes an empty string when built from a C literal, so an empty
            // piece stands for one NUL byte.
            const auto &piece = pieces[random() % std::size(pieces)];
            text += piece.empty() ? std::string(1, '\0') : piece;
        }
        ASSERT_EQ(scanned(text), pattern.matched(text)) << "text: '" << text << "'";
    }
}

TEST(PathVariableTable, FindsEveryNameAndNothingElse) {
    const auto &table = orl::PathVariableTable::shared();
    const auto names = table.names();
    EXPECT_EQ(names.size(), 32u);
    for (const auto &name : names)
        EXPECT_NE(table.find(name), nullptr) << name;
    // Lookup is exact: a different case, a shortened or lengthened name and a leading blank must
    // all miss.
    for (const char *name : {"", "HOME", "hom", "homes", "zzz", "aaa", " home"})
        EXPECT_EQ(table.find(name), nullptr) << name;
}

} // namespace
