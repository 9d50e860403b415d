/*
 * Strict UTF-8 checking: isValid steps through the text by the lengths decode returns and fails at
 * the first 0.
 */
#include <orl/UTF8.h>

#include <cstdint>
#include <cstring>

namespace orl::utf8 {

// Returns the bytes used, 1 to 4, or 0 at the end of the text or on a malformed sequence;
// `codePoint` is written only on success.
size_t decode(std::string_view text, size_t at, char32_t *codePoint) {
    if (at >= text.size()) return 0;
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    size_t length;
    char32_t value;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the failure.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
    } else {
        return 0;
    }
    // Cannot wrap, since `at` is below the size here; it keeps the loop's reads inside the text.
    if (text.size() - at < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + k) & 0x3F);
    }
    // Overlong or out of range: E0 80 80 gives 0 in three bytes, F4 90 80 80 gives 0x110000.
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF) return 0;
    if (value >= 0xD800 && value <= 0xDFFF) return 0;
    *codePoint = value;
    return length;
}

bool isValid(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            // Runs of ASCII, eight bytes at a time.
            uint64_t word;
            // The mask tests the top bit of all eight bytes; a block with one set is left to the
            // outer loop.
            while (text.size() - at >= 8 &&
                   (std::memcpy(&word, text.data() + at, 8), (word & 0x8080808080808080U) == 0))
                at += 8;
            continue;
        }
        char32_t ignored;
        const size_t length = decode(text, at, &ignored);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

} // namespace orl::utf8
