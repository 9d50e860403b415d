#include "container/CaseInsensitiveMatcher.h"

#include <orl/UTF8.h>

#include "platform/IcuText.h"

namespace orl {

namespace {

char foldASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes UTF-8 into `out` and folds it; false when `text` is not valid UTF-8 (or too long for
// ICU, or ICU cannot be loaded).
bool decodeAndFold(std::string_view text, std::u16string &out) {
    return icutext::fromUTF8(text, out, false) && icutext::foldCase(out);
}

} // namespace

bool equalFoldingASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldASCII(a[i]) != foldASCII(b[i])) return false;
    return true;
}

CaseInsensitiveMatcher::CaseInsensitiveMatcher(std::string pattern)
    : _pattern(std::move(pattern)), _patternIsASCII(utf8::isASCII(_pattern)), _patternIsUTF8(false) {
    _patternIsUTF8 = decodeAndFold(_pattern, _foldedPattern);
}

bool CaseInsensitiveMatcher::matches(std::string_view candidate) const {
    // The common case, both ASCII: folding A-Z is all there is to do.
    if (_patternIsASCII && utf8::isASCII(candidate)) return equalFoldingASCII(_pattern, candidate);
    return matchesFolded(candidate);
}

bool CaseInsensitiveMatcher::matchesFolded(std::string_view candidate) const {
    std::u16string folded;
    if (!_patternIsUTF8 || !decodeAndFold(candidate, folded)) return equalFoldingASCII(_pattern, candidate);
    return folded == _foldedPattern;
}

} // namespace orl
