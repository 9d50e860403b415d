// CaseInsensitiveMatcher: compares many candidate strings with one fixed string, ignoring case,
// for the archive listing. Library-internal.
//
// Case is ignored by full Unicode case folding (ICU, the default folding: "Straße" matches
// "STRASSE", "K" matches the Kelvin sign), with no normalization: a precomposed and a decomposed
// accent are different strings. When both strings are ASCII only the ASCII letters are folded,
// without calling ICU. A string that is not valid UTF-8 (file names are bytes) cannot be folded:
// it matches only a string equal to it after folding ASCII letters; so does every string when
// ICU cannot be loaded.
//
// Thread-safety: immutable once made; matches() may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orl {

class CaseInsensitiveMatcher {
  public:
    explicit CaseInsensitiveMatcher(std::string pattern);

    // Whether `candidate` equals the pattern ignoring case. Never fails.
    bool matches(std::string_view candidate) const;

  private:
    bool matchesFolded(std::string_view candidate) const;

    std::string _pattern;
    bool _patternIsASCII;
    bool _patternIsUTF8;
    std::u16string _foldedPattern; // the folded pattern when it is valid UTF-8
};

// `a` and `b` equal after folding the ASCII letters A-Z to a-z; other bytes compare as they are.
bool equalFoldingASCII(std::string_view a, std::string_view b);

} // namespace orl
