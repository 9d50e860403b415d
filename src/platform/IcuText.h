// UTF-16 text through ICU's C functions (loaded on first use, platform/LibIcu.h): conversion from
// and to UTF-8, full case folding and root-locale lower-casing.
//
// Callers: the matchers, the path variables, the action parser. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orl::icutext {

// `utf8` as UTF-16. `substitute`: each ill-formed sequence becomes U+FFFD; otherwise ill-formed
// input fails. False when it fails, when the text is too long for ICU (2^31 units) or when ICU
// cannot be loaded.
bool fromUTF8(std::string_view utf8, std::u16string &out, bool substitute);
// Appends `text` as UTF-8 to `out`, a lone surrogate as U+FFFD. False when ICU cannot be loaded.
bool appendUTF8(const std::u16string &text, std::string &out);
// Full Unicode case folding (the default folding) in place; false when ICU fails or is missing.
bool foldCase(std::u16string &text);
// Lower-casing by the root locale's rules in place; false when ICU fails or is missing.
bool toLowerRoot(std::u16string &text);

} // namespace orl::icutext
