/*
 * Holds the string and date rules that keep a value within what a property list can store.
 * checkString tests for NUL, then runs isValidUTF8, and reports a refusal through fail, which
 * fills the caller's message and returns false. Both date functions split a value into floored
 * seconds and rounded microseconds; one joins them again as a double, the other hands out 32-bit
 * parts.
 */
#include "plist/PlistRules.h"

#include "plist/PlistGuard.h"

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

namespace orl::plistrules {

std::string tooBig() {
    return fmt::format("property list is larger than {} bytes", kPlistMaxInputSize);
}

bool isValidUTF8(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            ++p;
            // Runs of ASCII, eight bytes at a time.
            uint64_t word;
            // memcpy reads the word without needing alignment. The mask tests the top bit of all
            // eight bytes, so a single non-ASCII byte sends the word back to the byte-wise path.
            while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080u) == 0))
                p += 8;
            continue;
        }
        size_t n;
        unsigned cp, min;
        if ((c & 0xE0) == 0xC0)
            n = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            n = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            n = 4, cp = c & 0x07, min = 0x10000;
        else
            return false;
        if (static_cast<size_t>(end - p) < n) return false;
        for (size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // `min` catches overlong forms: C0 80 decodes to 0, below 0x80. F4 90 80 80 decodes to
        // 0x110000, just past the last code point.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n;
    }
    return true;
}

bool fail(std::string *problem, std::string text) {
    *problem = std::move(text);
    return false;
}

bool checkString(std::string_view s, std::string *problem) {
    if (s.find('\0') != std::string_view::npos) return fail(problem, PlistGuard::kNulString);
    if (!isValidUTF8(s)) return fail(problem, kBadString);
    return true;
}

double roundToMicroseconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 0x1p52) return seconds;
    double whole = std::floor(seconds);
    double micros = std::nearbyint((seconds - whole) * 1e6);
    // 1.9999999 rounds to 1000000 microseconds, which is carried to give 2.0.
    if (micros >= 1e6) whole += 1, micros = 0;
    return whole + micros / 1e6;
}

bool splitDate(double seconds, int32_t *whole, int32_t *micros) {
    if (!std::isfinite(seconds)) return false;
    double w = std::floor(seconds);
    double m = std::nearbyint((seconds - w) * 1e6);
    if (m >= 1e6) w += 1, m = 0;
    // Tested after the carry, which can push the seconds past the upper bound.
    if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max()) return false;
    *whole = static_cast<int32_t>(w);
    *micros = static_cast<int32_t>(m);
    return true;
}

} // namespace orl::plistrules
