/*
 * Builds the failure messages and applies the string and date rules that the reader and the writer
 * share. Both date functions split at floor(), so a fraction counts upward from the lower second,
 * also before the reference date: -0.25 is -1 second plus 750000 microseconds.
 */
#include "plist/PlistRules.h"

#include "plist/PlistGuard.h"

#include <orl/UTF8.h>

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

namespace orl::plistrules {

std::string tooBig() {
    return fmt::format("property list is larger than {} bytes", kPlistMaxInputSize);
}

bool fail(std::string *problem, std::string text) {
    *problem = std::move(text);
    return false;
}

bool checkString(std::string_view s, std::string *problem) {
    // NUL is valid UTF-8, so it needs its own test; the writer passes C strings, which would end
    // there.
    if (s.find('\0') != std::string_view::npos) return fail(problem, PlistGuard::kNulString);
    if (!utf8::isValid(s)) return fail(problem, kBadString);
    return true;
}

double roundToMicroseconds(double seconds) {
    // From 2^52 on a double has no fraction left to round.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 0x1p52) return seconds;
    double whole = std::floor(seconds);
    double micros = std::nearbyint((seconds - whole) * 1e6);
    // A fraction such as 0.9999999 rounds to 1000000 microseconds, which must carry into the
    // seconds.
    if (micros >= 1e6) whole += 1, micros = 0;
    return whole + micros / 1e6;
}

bool splitDate(double seconds, int32_t *whole, int32_t *micros) {
    if (!std::isfinite(seconds)) return false;
    double w = std::floor(seconds);
    double m = std::nearbyint((seconds - w) * 1e6);
    if (m >= 1e6) w += 1, m = 0;
    // Tested after the carry, so that a date rounded up past 2147483647 is refused before the
    // cast.
    if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max()) return false;
    *whole = static_cast<int32_t>(w);
    *micros = static_cast<int32_t>(m);
    return true;
}

} // namespace orl::plistrules
