// PlistRules: what the property-list reader and writer share: the messages of their failures,
// the owner of a libplist tree, and the checks and conversions of strings and dates that both
// apply. Internal to PropertyList.
//
// Thread-safety: reentrant.
#pragma once

#include <orl/PropertyList.h>

#include "platform/LibPlist.h"

#include <cstdint>
#include <plist/plist.h>
#include <string>
#include <string_view>

namespace orl::plistrules {

inline constexpr const char *kMalformed = "malformed property list";
inline constexpr const char *kEmpty = "property list is empty";
inline constexpr const char *kUID = "property list contains a UID, which has no value type";
inline constexpr const char *kBadString = "property list contains a string that is not valid UTF-8";
inline constexpr const char *kBadDate =
    "property list date is outside 1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z and cannot be written";
inline constexpr const char *kNotSerialized = "property list could not be serialized";

// "property list is larger than <kPlistMaxInputSize> bytes".
std::string tooBig();

// Owns a libplist tree (made only once libplist is loaded).
struct Node {
    plist_t p = nullptr;
    Node() = default;
    explicit Node(plist_t node) : p(node) {}
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    ~Node() {
        if (p) libplist::functions()->free(p);
    }
};

// Stores `text` in `problem` and returns false.
bool fail(std::string *problem, std::string text);

// Checks a string or key for the writer's and the reader's common rules: no NUL, valid UTF-8.
bool checkString(std::string_view s, std::string *problem);

// Rounds a date to the microsecond, the precision that the writer keeps. Dates far outside the
// writable range are left as they are.
double roundToMicroseconds(double seconds);

// Splits a date into the whole seconds (rounded down) and microseconds that libplist stores;
// false when the date is not finite or its seconds do not fit 32 bits.
bool splitDate(double seconds, int32_t *whole, int32_t *micros);

} // namespace orl::plistrules
