// The host's set of illegal characters: code points that no well-formed text should contain,
// namely Unicode noncharacters (U+FDD0..U+FDEF and the last two code points of every plane) and
// unassigned code points (general category Cn covers both), and values outside the code space.
//
// Callers: the bundle identifier check and anything else that vets names before they reach the
// file system.
//
// Thread-safety: the predicate is pure; the set is built once per process (thread-safe static
// initialization), frozen, and only read afterwards.
#pragma once

#include <unicode/umachine.h>
#include <unicode/uset.h>

namespace orl {

// Whether `c` is illegal: unassigned (noncharacters included), negative or above U+10FFFF. When
// ICU cannot be loaded only the noncharacters and the values outside the code space are known.
bool isIllegalCharacter(UChar32 c);

// The same characters as a frozen ICU set, for uniting with other sets; null when ICU cannot be
// loaded.
const USet *illegalCharacterSet();

} // namespace orl
