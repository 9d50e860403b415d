#include <orl/ORLBundleIdPassesSanityCheck.h>

#include <orl/ORLContainerErrors.h>

#include "container/IllegalCharacters.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace {

// The forbidden set, built once per process and frozen (safe to read from any thread).
const icu::UnicodeSet &forbiddenChars() {
    static const icu::UnicodeSet *set = [] {
        // A copy of a frozen set is frozen too: start from a thawed clone.
        auto *s = orl::illegalCharacterSet().cloneAsThawed();
        // Newline characters.
        s->add(0x000A, 0x000D);
        s->add(0x0085);
        s->add(0x2028, 0x2029);
        // Control and format characters.
        icu::UnicodeSet controls;
        UErrorCode status = U_ZERO_ERROR;
        controls.applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, U_GC_CC_MASK | U_GC_CF_MASK, status);
        if (U_SUCCESS(status)) {
            s->addAll(controls);
        } else {
            s->add(0x0000, 0x001F);
            s->add(0x007F, 0x009F);
        }
        for (char c : std::string_view("${}*?%'\"/"))
            s->add(static_cast<UChar32>(c));
        s->freeze();
        return s;
    }();
    return *set;
}

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string displayable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const uint8_t *>(text.data());
    size_t i = 0, length = text.size();
    while (i < length) {
        size_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text, start, i - start);
    }
    return out;
}

} // namespace

bool ORLBundleIdPassesSanityCheck(const std::string &bundleId, ErrorRef *error) {
    const icu::UnicodeSet &forbidden = forbiddenChars();
    const auto *s = reinterpret_cast<const uint8_t *>(bundleId.data());
    size_t i = 0, length = bundleId.size();
    uint64_t offset = 0; // in UTF-16 code units
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || forbidden.contains(c)) {
            if (error)
                *error = HostError::withDescription(
                    orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode,
                    fmt::format("invalid character in bundle Id \"{}\" at offset {}", displayable(bundleId),
                                offset));
            return false;
        }
        offset += U16_LENGTH(c);
    }
    return true;
}
