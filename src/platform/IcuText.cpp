/*
 * Converts text between UTF-8 and UTF-16 and maps its case through function pointers taken from
 * libicu::functions(), failing when that table is null. Conversion to UTF-16 and both case
 * mappings share intoBuffer, which sizes the output and retries once. appendUTF8 reserves the
 * worst case up front instead, so it needs no retry.
 */
#include "platform/IcuText.h"

#include "platform/LibIcu.h"

#include <climits>
#include <cstdint>

namespace orl::icutext {

namespace {

// Runs an ICU "write into a buffer" call, growing the buffer to the length ICU asks for once.
template <class Call> bool intoBuffer(std::u16string &out, int32_t capacity, Call call) {
    // The second attempt uses the exact length ICU reported in the first, so a further overflow is
    // treated as failure. When the call fails, out is left holding the working buffer, not its
    // earlier content.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // An empty input can ask for capacity 0; one unit is kept so that ICU gets a real buffer,
        // and the resize after success brings the length back to 0.
        out.resize(static_cast<size_t>(capacity > 0 ? capacity : 1));
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = call(out.data(), static_cast<int32_t>(out.size()), &status);
        // This test must come before U_FAILURE, which also counts an overflow as a failure and
        // would end the loop without the retry.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity = length;
            continue;
        }
        if (U_FAILURE(status)) return false;
        out.resize(static_cast<size_t>(length));
        return true;
    }
    return false;
}

bool mapCase(std::u16string &text, bool fold) {
    const auto *icu = libicu::functions();
    if (!icu || text.size() > static_cast<size_t>(INT32_MAX / 4)) return false;
    // The copy is needed because intoBuffer resizes and overwrites text, while ICU still reads the
    // input, on the retry too.
    const std::u16string source = text;
    const auto length = static_cast<int32_t>(source.size());
    // Case mapping can lengthen text, so the first guess leaves room: 10 units give 10 + 5 + 8 =
    // 23. The size limit above keeps this sum within int32_t.
    return intoBuffer(text, length + length / 2 + 8,
                      [&](UChar *buffer, int32_t capacity, UErrorCode *status) {
                          return fold ? icu->strFoldCase(buffer, capacity, source.data(), length,
                                                         U_FOLD_CASE_DEFAULT, status)
                                      : icu->strToLower(buffer, capacity, source.data(), length, "", status);
                      });
}

} // namespace

bool fromUTF8(std::string_view utf8, std::u16string &out, bool substitute) {
    const auto *icu = libicu::functions();
    if (!icu || utf8.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
    const auto length = static_cast<int32_t>(utf8.size());
    // A UTF-8 string never needs more UTF-16 units than it has bytes.
    return intoBuffer(out, length, [&](UChar *buffer, int32_t capacity, UErrorCode *status) {
        int32_t written = 0;
        // U_SENTINEL as the substitute makes ICU report ill-formed input as an error, which
        // intoBuffer turns into false.
        icu->strFromUTF8WithSub(buffer, capacity, &written, utf8.data(), length,
                                substitute ? 0xFFFD : U_SENTINEL, nullptr, status);
        return written;
    });
}

bool appendUTF8(const std::u16string &text, std::string &out) {
    const auto *icu = libicu::functions();
    // The limit makes the capacity below fit: 715827882 units times 3, plus 1, is exactly
    // INT32_MAX.
    if (!icu || text.size() > static_cast<size_t>(INT32_MAX / 3)) return false;
    const auto length = static_cast<int32_t>(text.size());
    const size_t start = out.size();
    // At most three bytes a UTF-16 unit.
    out.resize(start + static_cast<size_t>(length) * 3 + 1);
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu->strToUTF8WithSub(out.data() + start, length * 3 + 1, &written, text.data(), length, 0xFFFD, nullptr,
                          &status);
    // Trims the unused reserve, or on failure takes out back to the length it had on entry, so the
    // caller's earlier text survives either way.
    out.resize(U_SUCCESS(status) ? start + static_cast<size_t>(written) : start);
    return U_SUCCESS(status);
}

bool foldCase(std::u16string &text) {
    return mapCase(text, true);
}

bool toLowerRoot(std::u16string &text) {
    return mapCase(text, false);
}

} // namespace orl::icutext
