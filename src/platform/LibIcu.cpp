/*
 * Resolves the ICU functions in two steps, first those of libicuuc, then those of libicui18n, into
 * one table that is handed out only when both steps succeed. functions() and loadError() go
 * through the same lazily loaded object, so whichever is called first runs the load and later
 * calls reuse its outcome, failure included.
 */
#include "platform/LibIcu.h"

#include "platform/LoadLibrary.h"

#include <unicode/uvernum.h>

// The exported name of an ICU function: the headers define each name as a macro that adds the
// version suffix, and this expands it before making it a string.
#define ORL_ICU_STRING(x) #x
#define ORL_ICU_NAME(function) ORL_ICU_STRING(function)
// Passing the name on through ORL_ICU_NAME lets the renaming macro expand before it is quoted:
// with ICU 72 headers, u_strFoldCase becomes "u_strFoldCase_72".
#define ORL_ICU_SYMBOL(function, slot)                                                                       \
    { ORL_ICU_NAME(function), &(slot) }

namespace orl::libicu {

namespace {

// Creating the object loads nothing; it only stores the loader. It is allocated and never deleted,
// so the table stays valid for threads still running at exit.
platform::LazyLibrary<Functions> &library() {
    static auto *library = new platform::LazyLibrary<Functions>([](Functions &f) {
        // U_ICU_VERSION_SHORT is a string literal and joins the soname at compile time, giving
        // "libicuuc.so.72" for ICU 72, so the library opened matches the suffixed names.
        std::string error =
            platform::loadLibrary("libicuuc.so." U_ICU_VERSION_SHORT,
                                  {ORL_ICU_SYMBOL(u_strFromUTF8WithSub, f.strFromUTF8WithSub),
                                   ORL_ICU_SYMBOL(u_strToUTF8WithSub, f.strToUTF8WithSub),
                                   ORL_ICU_SYMBOL(u_strFoldCase, f.strFoldCase),
                                   ORL_ICU_SYMBOL(u_strToLower, f.strToLower),
                                   ORL_ICU_SYMBOL(u_charType, f.charType),
                                   ORL_ICU_SYMBOL(u_errorName, f.errorName),
                                   ORL_ICU_SYMBOL(uset_openEmpty, f.setOpenEmpty),
                                   ORL_ICU_SYMBOL(uset_cloneAsThawed, f.setCloneAsThawed),
                                   ORL_ICU_SYMBOL(uset_applyIntPropertyValue, f.setApplyIntPropertyValue),
                                   ORL_ICU_SYMBOL(uset_add, f.setAdd),
                                   ORL_ICU_SYMBOL(uset_addRange, f.setAddRange),
                                   ORL_ICU_SYMBOL(uset_addAll, f.setAddAll),
                                   ORL_ICU_SYMBOL(uset_contains, f.setContains),
                                   ORL_ICU_SYMBOL(uset_clear, f.setClear),
                                   ORL_ICU_SYMBOL(uset_freeze, f.setFreeze),
                                   ORL_ICU_SYMBOL(uset_isFrozen, f.setIsFrozen),
                                   ORL_ICU_SYMBOL(uset_close, f.setClose),
                                   ORL_ICU_SYMBOL(ubrk_open, f.breakOpen),
                                   ORL_ICU_SYMBOL(ubrk_setText, f.breakSetText),
                                   ORL_ICU_SYMBOL(ubrk_first, f.breakFirst),
                                   ORL_ICU_SYMBOL(ubrk_next, f.breakNext),
                                   ORL_ICU_SYMBOL(ubrk_close, f.breakClose)});
        if (!error.empty()) return error;
        // A failure here clears only the slots listed in this call. Those of libicuuc stay filled,
        // but the non-empty error makes functions() return null, so a half-filled table is never
        // handed out.
        error = platform::loadLibrary(
            "libicui18n.so." U_ICU_VERSION_SHORT,
            {ORL_ICU_SYMBOL(utrans_openU, f.transOpenU), ORL_ICU_SYMBOL(utrans_transUChars, f.transUChars),
             ORL_ICU_SYMBOL(utrans_close, f.transClose), ORL_ICU_SYMBOL(udat_open, f.dateOpen),
             ORL_ICU_SYMBOL(udat_format, f.dateFormat), ORL_ICU_SYMBOL(udat_close, f.dateClose),
             ORL_ICU_SYMBOL(ucal_getNow, f.calendarNow)});
        return error;
    });
    return *library;
}

} // namespace

const Functions *functions() {
    return library().functions();
}

// Asking for the reason also runs the load if nothing has done so yet.
const std::string &loadError() {
    return library().error();
}

} // namespace orl::libicu
