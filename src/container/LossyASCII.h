// Lossy conversion of UTF-8 text to ASCII, the host's conversion for names that must be plain
// ASCII (container identifiers).
//
// The text goes through ICU's transliterator "Any-Latin; Latin-ASCII" (so "Grüße" becomes
// "Grusse" and "日本語" becomes "ri ben yu"); every code point that is still not ASCII afterwards
// (emoji, symbols, noncharacters) becomes one '?'. Ill-formed UTF-8 is read as U+FFFD first. A
// character that the transliteration would drop altogether (a combining mark with no base, a
// letter its rules do not cover) becomes '?' too, so that no character vanishes: the result is
// empty only for empty text.
// ASCII-only text is returned as is without touching ICU. The conversion never fails: should ICU
// be unable to build the transliterator (or not be loadable), every non-ASCII code point becomes '?'.
//
// Thread-safety: callable from any thread. The transliterator is built once per process; ICU's
// Transliterator::transliterate is not safe to run concurrently on one instance, so the calls are
// serialized by a mutex (ASCII input never takes it).
#pragma once

#include <string>
#include <string_view>

namespace orl {

std::string lossyASCII(std::string_view utf8);

} // namespace orl
