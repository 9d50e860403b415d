// The ICU functions the library uses, through ICU's C interface, loaded on first use (dlopen) from
// libicuuc and libicui18n, so that a process that never folds case, lower-cases, transliterates,
// vets a bundle identifier or stamps an archive folder does not load ICU and its data at start-up.
// The exported names carry ICU's version suffix (u_strFoldCase_72): the headers' renaming macros
// give them, so the names always match the headers the library was built with.
//
// Callers: the Unicode text helpers of the container, mutable and scripts layers. Thread-safety:
// callable from any thread; the libraries are loaded once.
#pragma once

#include <unicode/ubrk.h>
#include <unicode/ucal.h>
#include <unicode/uchar.h>
#include <unicode/udat.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>

#include <string>

namespace orl::libicu {

struct Functions {
    // libicuuc
    decltype(&u_strFromUTF8WithSub) strFromUTF8WithSub = nullptr;
    decltype(&u_strToUTF8WithSub) strToUTF8WithSub = nullptr;
    decltype(&u_strFoldCase) strFoldCase = nullptr;
    decltype(&u_strToLower) strToLower = nullptr;
    decltype(&u_charType) charType = nullptr;
    decltype(&u_errorName) errorName = nullptr;
    decltype(&uset_openEmpty) setOpenEmpty = nullptr;
    decltype(&uset_cloneAsThawed) setCloneAsThawed = nullptr;
    decltype(&uset_applyIntPropertyValue) setApplyIntPropertyValue = nullptr;
    decltype(&uset_add) setAdd = nullptr;
    decltype(&uset_addRange) setAddRange = nullptr;
    decltype(&uset_addAll) setAddAll = nullptr;
    decltype(&uset_contains) setContains = nullptr;
    decltype(&uset_clear) setClear = nullptr;
    decltype(&uset_freeze) setFreeze = nullptr;
    decltype(&uset_isFrozen) setIsFrozen = nullptr;
    decltype(&uset_close) setClose = nullptr;
    decltype(&ubrk_open) breakOpen = nullptr;
    decltype(&ubrk_setText) breakSetText = nullptr;
    decltype(&ubrk_first) breakFirst = nullptr;
    decltype(&ubrk_next) breakNext = nullptr;
    decltype(&ubrk_close) breakClose = nullptr;
    // libicui18n
    decltype(&utrans_openU) transOpenU = nullptr;
    decltype(&utrans_transUChars) transUChars = nullptr;
    decltype(&utrans_close) transClose = nullptr;
    decltype(&udat_open) dateOpen = nullptr;
    decltype(&udat_format) dateFormat = nullptr;
    decltype(&udat_close) dateClose = nullptr;
    decltype(&ucal_getNow) calendarNow = nullptr;
};

// The functions; null when either library cannot be loaded (loadError() says why).
const Functions *functions();
// Why ICU could not be loaded; empty when it was (or has not been tried).
const std::string &loadError();

} // namespace orl::libicu
