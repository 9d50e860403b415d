#include "container/LossyASCII.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>
#include <mutex>

namespace orl {

namespace {

struct Transliteration {
    std::mutex mutex;
    std::unique_ptr<icu::Transliterator> transliterator; // null when ICU could not build it
    std::unique_ptr<icu::BreakIterator> clusters;        // null when ICU could not build it

    Transliteration() {
        UErrorCode status = U_ZERO_ERROR;
        transliterator.reset(
            icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) transliterator.reset();
        status = U_ZERO_ERROR;
        clusters.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) clusters.reset();
    }
};

// Replaces by U+FFFD every grapheme cluster that the transliterator turns into nothing (a lone
// combining mark, a letter the rules do not cover), so that such a character is replaced rather
// than dropped. Called with the transliteration's mutex held.
void markVanishingClusters(Transliteration &t, icu::UnicodeString &text) {
    if (!t.clusters) return;
    t.clusters->setText(text);
    icu::UnicodeString out;
    for (int32_t start = t.clusters->first(), end = t.clusters->next(); end != icu::BreakIterator::DONE;
         start = end, end = t.clusters->next()) {
        icu::UnicodeString cluster(text, start, end - start);
        bool ascii = true;
        for (int32_t i = 0; i < cluster.length() && ascii; ++i)
            ascii = cluster.charAt(i) < 0x80;
        if (ascii) {
            out.append(cluster);
            continue;
        }
        icu::UnicodeString converted(cluster);
        t.transliterator->transliterate(converted);
        out.append(converted.isEmpty() ? icu::UnicodeString(static_cast<UChar32>(0xFFFD)) : cluster);
    }
    text = out;
}

Transliteration &transliteration() {
    // Lives until the process ends, so that no thread can see it destroyed at exit.
    static Transliteration *t = new Transliteration;
    return *t;
}

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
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
    if (isASCII(utf8)) return std::string(utf8);
    // ICU string lengths are 32-bit; text beyond that skips transliteration.
    auto &t = transliteration();
    if (!t.transliterator || utf8.size() > static_cast<size_t>(INT32_MAX) / 2) return replaceNonASCII(utf8);

    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    {
        std::lock_guard lock(t.mutex);
        markVanishingClusters(t, text);
        t.transliterator->transliterate(text);
    }
    std::string out;
    out.reserve(static_cast<size_t>(text.length()));
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        out += c < 0x80 ? static_cast<char>(c) : '?';
        i += U16_LENGTH(c);
    }
    return out;
}

} // namespace orl
