#include "container/CaseInsensitiveMatcher.h"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdint>

namespace orl {

namespace {

char foldASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes UTF-8 into `out`; false when `text` is not valid UTF-8 (or too long for ICU).
bool decodeUTF8(std::string_view text, icu::UnicodeString &out) {
    if (text.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
    const auto length = static_cast<int32_t>(text.size());
    // A UTF-8 string never needs more UTF-16 units than it has bytes.
    UChar *buffer = out.getBuffer(length > 0 ? length : 1);
    if (!buffer) return false;
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buffer, out.getCapacity(), &written, text.data(), length, &status);
    out.releaseBuffer(U_SUCCESS(status) ? written : 0);
    return U_SUCCESS(status);
}

} // namespace

bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool equalFoldingASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldASCII(a[i]) != foldASCII(b[i])) return false;
    return true;
}

CaseInsensitiveMatcher::CaseInsensitiveMatcher(std::string pattern)
    : _pattern(std::move(pattern)), _patternIsASCII(isASCII(_pattern)), _patternIsUTF8(false) {
    if (decodeUTF8(_pattern, _foldedPattern)) {
        _foldedPattern.foldCase(U_FOLD_CASE_DEFAULT);
        _patternIsUTF8 = true;
    }
}

bool CaseInsensitiveMatcher::matches(std::string_view candidate) const {
    // The common case, both ASCII: folding A-Z is all there is to do.
    if (_patternIsASCII && isASCII(candidate)) return equalFoldingASCII(_pattern, candidate);
    return matchesFolded(candidate);
}

bool CaseInsensitiveMatcher::matchesFolded(std::string_view candidate) const {
    icu::UnicodeString folded;
    if (!_patternIsUTF8 || !decodeUTF8(candidate, folded)) return equalFoldingASCII(_pattern, candidate);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    return folded == _foldedPattern;
}

} // namespace orl
