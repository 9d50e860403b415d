#include "container/LossyASCII.h"

#include <orl/UTF8.h>

#include "platform/IcuText.h"
#include "platform/LibIcu.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>
#include <mutex>

namespace orl {

namespace {

struct Transliteration {
    std::mutex mutex;
    const libicu::Functions *icu = nullptr;    // null when ICU cannot be loaded
    UTransliterator *transliterator = nullptr; // null when ICU could not build it
    UBreakIterator *clusters = nullptr;        // null when ICU could not build it

    Transliteration() : icu(libicu::functions()) {
        if (!icu) return;
        static constexpr char16_t kRules[] = u"Any-Latin; Latin-ASCII";
        UErrorCode status = U_ZERO_ERROR;
        transliterator = icu->transOpenU(kRules, -1, UTRANS_FORWARD, nullptr, 0, nullptr, &status);
        if (U_FAILURE(status)) transliterator = nullptr;
        status = U_ZERO_ERROR;
        clusters = icu->breakOpen(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) clusters = nullptr;
    }

    // Transliterates `text` in place; false (text unchanged) when ICU fails.
    bool transliterate(std::u16string &text) const {
        if (text.size() > static_cast<size_t>(INT32_MAX / 8)) return false;
        const std::u16string source = text;
        // The rules can lengthen text several times over (one ideograph becomes a syllable):
        // start generously, and on overflow start over from the source with the room ICU asked for.
        size_t capacity = source.size() * 4 + 16;
        for (int attempt = 0; attempt < 4; ++attempt) {
            text = source;
            text.resize(capacity);
            int32_t length = static_cast<int32_t>(source.size());
            int32_t limit = length;
            UErrorCode status = U_ZERO_ERROR;
            icu->transUChars(transliterator, text.data(), &length, static_cast<int32_t>(capacity), 0, &limit,
                             &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                capacity = std::max(capacity * 2, static_cast<size_t>(length) + 16);
                if (capacity > static_cast<size_t>(INT32_MAX)) break;
                continue;
            }
            if (U_FAILURE(status)) break;
            text.resize(static_cast<size_t>(length));
            return true;
        }
        text = source;
        return false;
    }
};

// Replaces by U+FFFD every grapheme cluster that the transliterator turns into nothing (a lone
// combining mark, a letter the rules do not cover), so that such a character is replaced rather
// than dropped. Called with the transliteration's mutex held.
void markVanishingClusters(Transliteration &t, std::u16string &text) {
    if (!t.clusters) return;
    UErrorCode status = U_ZERO_ERROR;
    t.icu->breakSetText(t.clusters, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    std::u16string out;
    for (int32_t start = t.icu->breakFirst(t.clusters), end = t.icu->breakNext(t.clusters); end != UBRK_DONE;
         start = end, end = t.icu->breakNext(t.clusters)) {
        std::u16string cluster(text, static_cast<size_t>(start), static_cast<size_t>(end - start));
        bool ascii = true;
        for (size_t i = 0; i < cluster.size() && ascii; ++i)
            ascii = cluster[i] < 0x80;
        if (ascii) {
            out += cluster;
            continue;
        }
        std::u16string converted(cluster);
        t.transliterate(converted);
        if (converted.empty())
            out += u'\uFFFD';
        else
            out += cluster;
    }
    text = out;
}

Transliteration &transliteration() {
    // Lives until the process ends, so that no thread can see it destroyed at exit.
    static Transliteration *t = new Transliteration;
    return *t;
}

// Every non-ASCII code point of well-formed or ill-formed UTF-8 becomes '?'.
std::string replaceNonASCII(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto *s = reinterpret_cast<const uint8_t *>(utf8.data());
    size_t i = 0, length = utf8.size();
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out += (c >= 0 && c < 0x80) ? static_cast<char>(c) : '?';
    }
    return out;
}

} // namespace

std::string lossyASCII(std::string_view utf8) {
    if (utf8::isASCII(utf8)) return std::string(utf8);
    // ICU string lengths are 32-bit; text beyond that skips transliteration.
    auto &t = transliteration();
    if (!t.transliterator || utf8.size() > static_cast<size_t>(INT32_MAX) / 2) return replaceNonASCII(utf8);

    std::u16string text;
    if (!icutext::fromUTF8(utf8, text, true)) return replaceNonASCII(utf8);
    {
        std::lock_guard lock(t.mutex);
        markVanishingClusters(t, text);
        t.transliterate(text);
    }
    std::string out;
    out.reserve(text.size());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(text.data(), i, length, c);
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

} // namespace orl
