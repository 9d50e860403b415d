// Lower-case hexadecimal text of bytes, and its strict reading, for key files, trust entries and
// requirement texts.
//
// Callers: the code-signing service. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orl::hex {

// Two lower-case digits a byte.
inline void encode(const uint8_t *bytes, size_t length, char *out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
}

inline std::string encode(const uint8_t *bytes, size_t length) {
    std::string out(length * 2, '\0');
    encode(bytes, length, out.data());
    return out;
}

// Reads exactly `length` bytes from exactly 2 * length digits (either case); false, with `out` in
// an unspecified state, for any other text.
inline bool decode(std::string_view text, uint8_t *out, size_t length) {
    if (text.size() != 2 * length) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < length; ++i) {
        const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

} // namespace orl::hex
