// WildcardMatcher: matches names against a pattern in which "*" stands for any run of characters
// (also none) and "?" for exactly one character, ignoring case; every other character matches
// itself. Library-internal (the preference-file migration uses it).
//
// Case is ignored by full Unicode case folding (ICU's default folding) of both pattern and name,
// so "STRASSE" matches "straße"; "?" stands for one character of the folded name. A name that is
// not valid UTF-8 is compared with only the ASCII letters folded, byte by byte. Matching takes time
// proportional to the product of the two lengths at most, never more.
//
// Thread-safety: immutable once made; matches() may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orl {

class WildcardMatcher {
  public:
    explicit WildcardMatcher(const std::string &pattern);

    // Whether `name` matches the whole pattern. Never fails.
    bool matches(std::string_view name) const;

  private:
    std::vector<char32_t> _folded; // the folded pattern, code points
    std::vector<char32_t> _bytes;  // the pattern's bytes with A-Z folded, for names that are not UTF-8
};

} // namespace orl
