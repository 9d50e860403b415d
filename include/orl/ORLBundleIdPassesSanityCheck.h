// ORLBundleIdPassesSanityCheck: vets a bundle identifier before it is put into file names or
// match patterns.
//
// An identifier fails when it contains a forbidden character: an illegal character (a Unicode
// noncharacter or unassigned code point), a newline character (U+000A..U+000D, U+0085, U+2028,
// U+2029), a control character (general categories Cc and Cf, so NUL, DEL, C1 controls and
// invisible format characters such as U+200B and U+FEFF), or one of $ { } * ? % ' " /. An empty
// identifier passes. The identifier is UTF-8; an ill-formed byte sequence counts as a forbidden
// character at its position.
//
// Thread-safety: callable from any thread; the forbidden set is built once per process.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>

#include <string>

// True when `bundleId` holds no forbidden character. Otherwise false and, when `error` is given,
// an error of the POSIX domain with code 100022 (orl::kPOSIXInvalidInputCode) and the description
// "invalid character in bundle Id \"<id>\" at offset <n>", where n counts UTF-16 code units before
// the first forbidden character and <id> is the identifier with every ill-formed UTF-8 sequence
// shown as U+FFFD. The error is built without a log line.
ORL_EXPORT bool ORLBundleIdPassesSanityCheck(const std::string &bundleId, ErrorRef *error = nullptr);
