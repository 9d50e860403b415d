// BinaryPlistReader: reads the binary property-list form ("bplist00") straight into PlistValue,
// without libplist (which stays for the XML form and for writing).
//
// The input is hostile until checked: nothing is read before the bounds it lies in are known.
// Structural faults are looked for in this order, and the first one found is reported: the
// header, the trailer, every entry of the offset table, then every object that the top object
// reaches, in a depth-first walk in reference order (a dictionary's keys before its values):
// its marker and extent, its references, the nesting depth (kPlistMaxDepth), cycles through an
// ancestor, the number of places (kPlistMaxNodes; an object shared between several places counts
// once for every place, keys included), the bytes of string and data contents counted the same
// way (kPlistMaxContentSize), dictionary keys that are strings, and strings without NUL.
//
// Only an input without structural faults is judged on its values, in this order: a UTF-16
// string of no units and a UID beyond 32 bits (read big-endian; the last 8 bytes when it has
// more) are malformed; then a string marked ASCII that is not valid UTF-8, a UID
// (it has no value type) and converted string and data contents beyond kPlistMaxContentSize each
// reject the input (the first of them met in the walk is reported).
//
// Values: integers of 1, 2, 4 and 8 bytes are read unsigned as their 64 bits; of 16 bytes, the
// low 8 bytes. Reals of 4 bytes are widened. Dates keep their exact seconds, rounded to the
// microsecond. A set reads as an array. A UTF-16 string becomes UTF-8: a high surrogate waits
// for the next low surrogate (units between them are converted on their own), a second high
// surrogate before it cancels the pair, and a low surrogate without a waiting high one is
// dropped. A repeated dictionary key keeps its first place and takes its last value; the values
// it replaced are checked for structure and malformed strings only.
//
// Internal to PropertyList. Thread-safety: reentrant; the input is only read.
#pragma once

#include <orl/PropertyList.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orl {

class BinaryPlistReader {
  public:
    // Reads `length` bytes of binary input into `out`. On failure returns false, stores a
    // description in `problem` and leaves `out` in an unspecified but valid state.
    static bool read(const uint8_t *bytes, size_t length, PlistValue *out, std::string *problem);
};

} // namespace orl
