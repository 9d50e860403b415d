#include "container/IllegalCharacters.h"

#include <unicode/uchar.h>

namespace orl {

bool isIllegalCharacter(UChar32 c) {
    if (c < 0 || c > 0x10FFFF) return true;
    return u_charType(c) == U_UNASSIGNED;
}

const icu::UnicodeSet &illegalCharacterSet() {
    static const icu::UnicodeSet *set = [] {
        auto *s = new icu::UnicodeSet();
        UErrorCode status = U_ZERO_ERROR;
        s->applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, U_GC_CN_MASK, status);
        // Should the property data be missing, fall back to the predicate itself.
        if (U_FAILURE(status)) {
            s->clear();
            for (UChar32 c = 0; c <= 0x10FFFF; ++c)
                if (isIllegalCharacter(c)) s->add(c);
        }
        s->freeze();
        return s;
    }();
    return *set;
}

} // namespace orl
