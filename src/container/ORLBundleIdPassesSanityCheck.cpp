/*
 * Accepts a bundle Id when its UTF-8 is well formed and none of its code points lies in a
 * forbidden set. The set is built on first use from the illegal characters, newlines, controls and
 * a few punctuation marks, then shared frozen by later calls. The check decodes the Id once and
 * stops at the first offending character, whose position goes into the error; `displayable` keeps
 * ill-formed bytes out of the message.
 */
#include <orl/ORLBundleIdPassesSanityCheck.h>

#include <orl/ORLContainerErrors.h>

#include "container/IllegalCharacters.h"
#include "platform/LibIcu.h"

#include <cerrno>
#include <fmt/format.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace {

// The forbidden set, built once per process and frozen (safe to read from any thread); null when
// ICU cannot be loaded.
const USet *forbiddenChars() {
    static const USet *set = []() -> const USet * {
        const auto *icu = orl::libicu::functions();
        const USet *illegal = orl::illegalCharacterSet();
        if (!icu || !illegal) return nullptr;
        // A copy of a frozen set is frozen too: start from a thawed clone.
        USet *s = icu->setCloneAsThawed(illegal);
        // Newline characters.
        icu->setAddRange(s, 0x000A, 0x000D);
        icu->setAdd(s, 0x0085);
        // The line and paragraph separators belong to neither Cc nor Cf, so the control set below
        // would not bring them in.
        icu->setAddRange(s, 0x2028, 0x2029);
        // Control and format characters.
        USet *controls = icu->setOpenEmpty();
        UErrorCode status = U_ZERO_ERROR;
        icu->setApplyIntPropertyValue(controls, UCHAR_GENERAL_CATEGORY_MASK, U_GC_CC_MASK | U_GC_CF_MASK,
                                      &status);
        if (U_SUCCESS(status)) {
            icu->setAddAll(s, controls);
        } else {
            // These two ranges are the whole of Cc; they hold no format characters.
            icu->setAddRange(s, 0x0000, 0x001F);
            icu->setAddRange(s, 0x007F, 0x009F);
        }
        icu->setClose(controls);
        for (char c : std::string_view("${}*?%'\"/"))
            icu->setAdd(s, static_cast<UChar32>(c));
        icu->setFreeze(s);
        return s;
    }();
    return set;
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
    const USet *forbidden = forbiddenChars();
    if (!forbidden) {
        if (error)
            *error = HostError::withDescription(
                orl::kPOSIXErrorDomain, ELIBACC,
                fmt::format("cannot check bundle Id \"{}\": ICU cannot be loaded: {}", displayable(bundleId),
                            orl::libicu::loadError()));
        return false;
    }
    const auto *icu = orl::libicu::functions();
    const auto *s = reinterpret_cast<const uint8_t *>(bundleId.data());
    size_t i = 0, length = bundleId.size();
    uint64_t offset = 0; // in UTF-16 code units
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // The sign is tested first: a negative `c` means ill-formed UTF-8 and must reach neither
        // the set nor U16_LENGTH.
        if (c < 0 || icu->setContains(forbidden, c)) {
            if (error)
                *error = HostError::withDescription(
                    orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode,
                    fmt::format("invalid character in bundle Id \"{}\" at offset {}", displayable(bundleId),
                                offset));
            return false;
        }
        // A character above U+FFFF counts two: in "a😀/" the slash is reported at offset 3, though
        // it is byte 5.
        offset += U16_LENGTH(c);
    }
    // An empty Id arrives here too and passes; `error` is left untouched.
    return true;
}
