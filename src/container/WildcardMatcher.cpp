#include "container/WildcardMatcher.h"

#include "platform/IcuText.h"

#include <orl/UTF8.h>

#include <unicode/utf16.h>

#include <climits>

namespace orl {

namespace {

constexpr char32_t kAnyRun = U'*';
constexpr char32_t kAnyOne = U'?';

// Full case folding into code points; false when `text` is not valid UTF-8 (or ICU cannot be
// loaded: the caller then folds the bytes).
bool foldToCodePoints(std::string_view text, std::vector<char32_t> &out) {
    if (text.size() > static_cast<size_t>(INT32_MAX / 4) || !utf8::isValid(text)) return false;
    std::u16string s;
    if (!icutext::fromUTF8(text, s, true) || !icutext::foldCase(s)) return false;
    out.clear();
    const auto length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(s.data(), i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return true;
}

std::vector<char32_t> foldBytes(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

// An ASCII name as its folded code points, read in place: full case folding changes only the
// letters A-Z of ASCII text, each into one lower-case letter.
struct FoldedAscii {
    std::string_view text;
    size_t size() const { return text.size(); }
    char32_t operator[](size_t i) const {
        const auto c = static_cast<unsigned char>(text[i]);
        return c >= 'A' && c <= 'Z' ? static_cast<char32_t>(c - 'A' + 'a') : static_cast<char32_t>(c);
    }
};

// Glob matching with one backtracking point: the last "*" seen. Linear in the name for each
// position that star can take, so quadratic at worst.
template <typename Name> bool globMatch(const std::vector<char32_t> &p, const Name &s) {
    size_t pi = 0, si = 0;
    size_t starP = SIZE_MAX, starS = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == kAnyOne || (p[pi] != kAnyRun && p[pi] == s[si]))) {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi] == kAnyRun) {
            starP = pi++;
            starS = si;
        } else if (starP != SIZE_MAX) {
            pi = starP + 1;
            si = ++starS;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == kAnyRun)
        ++pi;
    return pi == p.size();
}

} // namespace

WildcardMatcher::WildcardMatcher(const std::string &pattern) : _bytes(foldBytes(pattern)) {
    if (!foldToCodePoints(pattern, _folded)) _folded = _bytes;
}

bool WildcardMatcher::matches(std::string_view name) const {
    // Most names are ASCII: folded in place, as ICU would fold them, without converting them.
    if (utf8::isASCII(name)) return globMatch(_folded, FoldedAscii{name});
    std::vector<char32_t> folded;
    if (foldToCodePoints(name, folded)) return globMatch(_folded, folded);
    return globMatch(_bytes, foldBytes(name));
}

} // namespace orl
