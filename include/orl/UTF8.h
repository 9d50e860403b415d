// UTF-8: validation and decoding of UTF-8 text by the strict rules: no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF; and whether text is plain ASCII. The
// property-list rules, the wildcard and case-insensitive matchers, the lossy ASCII conversion, the
// container paths and orlctl's quoting use it.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <orl/Export.h>

#include <cstddef>
#include <string_view>

namespace orl::utf8 {

// The length (1 to 4) of the valid UTF-8 sequence that starts at `text[at]`, storing its code
// point; 0 when the bytes there are not one (or `at` is past the end).
ORL_EXPORT size_t decode(std::string_view text, size_t at, char32_t *codePoint);

// Whether all of `text` is valid UTF-8. Runs of ASCII are checked eight bytes at a time.
ORL_EXPORT bool isValid(std::string_view text);

// Whether `text` holds only ASCII (every byte below 0x80), which is also valid UTF-8.
inline bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

} // namespace orl::utf8
