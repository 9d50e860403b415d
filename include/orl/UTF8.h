// UTF-8: validation and decoding of UTF-8 text by the strict rules: no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF. The property-list rules, the wildcard
// matcher and orlctl's quoting use it.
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

} // namespace orl::utf8
