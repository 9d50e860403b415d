// The binary property-list reader as it was before BinaryPlistReader (a structural guard,
// libplist's plist_from_bin, a converter of its tree), kept as the differential fuzzer's
// reference. Not part of the library. Thread-safety: reentrant.
#pragma once

#include <orl/PropertyList.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orl::fuzzref {

// Reads binary input into `out`; on failure false, with the description in `problem`.
bool readBinary(const uint8_t *bytes, size_t length, PlistValue *out, std::string *problem);

} // namespace orl::fuzzref
