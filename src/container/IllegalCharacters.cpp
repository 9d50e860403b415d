/*
 * Classifies code points as illegal, one at a time or as a frozen ICU set built on the same rule;
 * the set falls back on the predicate when ICU cannot apply the property.
 */
#include "container/IllegalCharacters.h"

#include "platform/LibIcu.h"

namespace orl {

bool isIllegalCharacter(UChar32 c) {
    if (c < 0 || c > 0x10FFFF) return true;
    if (const auto *icu = libicu::functions()) return icu->charType(c) == U_UNASSIGNED;
    // The mask drops the plane and the lowest bit: 0x1FFFF & 0xFFFE is 0xFFFE, so U+1FFFF counts.
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

const USet *illegalCharacterSet() {
    static const USet *set = []() -> const USet * {
        const auto *icu = libicu::functions();
        if (!icu) return nullptr;
        UErrorCode status = U_ZERO_ERROR;
        USet *s = icu->setOpenEmpty();
        icu->setApplyIntPropertyValue(s, UCHAR_GENERAL_CATEGORY_MASK, U_GC_CN_MASK, &status);
        // Should the property data be missing, fall back to the predicate itself.
        if (U_FAILURE(status)) {
            icu->setClear(s);
            for (UChar32 c = 0; c <= 0x10FFFF; ++c)
                if (isIllegalCharacter(c)) icu->setAdd(s, c);
        }
        icu->setFreeze(s);
        return s;
    }();
    return set;
}

} // namespace orl
