// Property-list values and their reader and writer (XML and binary forms).
//
// PlistValue is a value type: a dictionary (keys keep their insertion order), an array, a string,
// an integer, a real, a boolean, data or a date. A `const PlistValue` is immutable; a non-const one
// is mutable, nested containers included. Copies are deep.
//
// Reading never throws and never crashes on hostile input: input nested deeper than
// kPlistMaxDepth, binary input with cyclic or out-of-range object references, and malformed text
// are rejected with an error before the underlying parser sees them.
//
// What the two forms keep:
// - Integers are 64 bits; the signed and unsigned views read the same bits. Values of 2^63 and
//   above are written as their signed counterpart (2^64-1 is written as -1) and read back as the
//   same bits.
// - Reals and integers stay apart. Reals read back to the same value, NaN and infinities included;
//   the XML form writes negative zero as zero.
// - Dates are kept to the microsecond. The writer can store seconds from -2^31 to 2^31-1 around
//   2001-01-01 (1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z) and fails for a date outside that
//   range, or one that is not finite, instead of wrapping it. The XML form keeps whole seconds only:
//   the fraction is dropped (the time is rounded down).
// - Strings must be valid UTF-8 without NUL characters: the reader rejects input whose strings are
//   not, the writer fails for such values.
// - Binary UID objects have no value type here: the reader rejects them.
// - Dictionary keys keep their order. A key that repeats in the input keeps its first position
//   and takes its last value.
//
// Values nested far deeper than kPlistMaxDepth are not rejected when built in memory, but copying,
// comparing and destroying them recurses and may exhaust the stack; the writer refuses them.
//
// Thread-safety: values have no shared state; the reader and writer are reentrant.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orl {

class PlistValue;

// Seconds since 2001-01-01 00:00:00 UTC (see above for what the two forms keep).
struct PlistDate {
    double secondsSinceReferenceDate = 0; // the date
    // Equal when the seconds are equal.
    bool operator==(const PlistDate &) const = default;
};

// An insertion-ordered dictionary with string keys.
class ORL_EXPORT PlistDictionary {
  public:
    // A key and its value.
    using Entry = std::pair<std::string, PlistValue>;

    PlistDictionary();
    // Entries in order; a key that repeats keeps its first position and takes its last value.
    PlistDictionary(std::initializer_list<Entry> entries);
    explicit PlistDictionary(std::vector<Entry> entries);

    // The value of `key`; null when there is none. A key given as a C string (a key constant) is
    // compared in place, without making a string of it.
    const PlistValue *find(const std::string &key) const;
    PlistValue *find(const std::string &key);
    const PlistValue *find(const char *key) const;
    PlistValue *find(const char *key);
    // Lookup is a linear scan: meant for the small dictionaries that property lists hold.
    // Replaces the value of an existing key in place, else appends.
    void set(const std::string &key, PlistValue value);
    bool erase(const std::string &key);
    size_t size() const;
    bool empty() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    std::vector<Entry>::iterator begin();
    std::vector<Entry>::iterator end();
    // Equal when both hold the same keys with equal values, in any order.
    bool operator==(const PlistDictionary &other) const;

  private:
    std::vector<Entry> _entries;
};

// An array of values, and raw data.
using PlistArray = std::vector<PlistValue>;
using PlistData = std::vector<uint8_t>;

// The type of a value.
enum class PlistType { Dictionary, Array, String, Integer, Real, Boolean, Data, Date };

// One property-list value of any type (a copyable value type).
class ORL_EXPORT PlistValue {
  public:
    // An empty dictionary.
    PlistValue();
    PlistValue(PlistDictionary v);
    PlistValue(PlistArray v);
    PlistValue(std::string v);
    PlistValue(const char *v);
    PlistValue(bool v);
    PlistValue(int v);
    PlistValue(int64_t v);
    PlistValue(uint64_t v);
    PlistValue(double v);
    PlistValue(PlistData v);
    PlistValue(PlistDate v);

    // The value's type.
    PlistType type() const;
    // A short type name for messages: "dictionary", "array", "string", "integer", "real",
    // "boolean", "data", "date".
    const char *typeName() const;

    // Type tests.
    bool isDictionary() const { return type() == PlistType::Dictionary; }
    bool isArray() const { return type() == PlistType::Array; }
    bool isString() const { return type() == PlistType::String; }
    bool isInteger() const { return type() == PlistType::Integer; }
    bool isData() const { return type() == PlistType::Data; }

    // Typed access; null or absent when the value has another type.
    const PlistDictionary *asDictionary() const;
    PlistDictionary *asDictionary();
    const PlistArray *asArray() const;
    PlistArray *asArray();
    const std::string *asString() const;
    const PlistData *asData() const;
    // Integers are held as 64 bits: asInteger reads them signed, asUnsigned unsigned.
    std::optional<int64_t> asInteger() const;
    std::optional<uint64_t> asUnsigned() const;
    // Integers and reals.
    std::optional<double> asReal() const;
    std::optional<bool> asBool() const;
    std::optional<PlistDate> asDate() const;

    // Depth of nesting: 1 for a scalar or an empty container.
    size_t depth() const;

    // Deep equality. Reals (and dates) compare numerically, and NaN equals NaN; an integer never
    // equals a real.
    bool operator==(const PlistValue &other) const;

  private:
    struct Integer {
        uint64_t bits;
        bool operator==(const Integer &) const = default;
    };
    std::variant<PlistDictionary, PlistArray, std::string, Integer, double, bool, PlistData, PlistDate> _v;
};

// The two serialized forms.
enum class PlistFormat { XML, Binary };

// Deepest nesting that the reader accepts and the writer produces.
inline constexpr size_t kPlistMaxDepth = 512;
// Largest input the reader accepts, and largest output the writer produces, in bytes.
inline constexpr size_t kPlistMaxInputSize = 64u << 20;
// Most values plus dictionary keys in one property list, counting an object that a binary
// property list shares between several places once for every place.
inline constexpr size_t kPlistMaxNodes = 1u << 18;
// Most bytes of string, key and data contents in one property list, counted the same way.
inline constexpr size_t kPlistMaxContentSize = kPlistMaxInputSize;

// Reading and writing property lists, with the limits above.
class ORL_EXPORT PropertyList {
  public:
    // Parses XML or binary input (binary when it starts with "bplist", else XML) and reports the
    // form through `format` on success. On failure: absent, and an error of the host domain, code
    // 259 (kHostErrorFileReadCorruptFile), whose description says what is wrong.
    static std::optional<PlistValue> fromData(const uint8_t *bytes, size_t length, ErrorRef *error = nullptr);
    static std::optional<PlistValue> fromData(const uint8_t *bytes, size_t length, PlistFormat *format,
                                              ErrorRef *error);
    static std::optional<PlistValue> fromData(const PlistData &data, ErrorRef *error = nullptr);
    static std::optional<PlistValue> fromData(const PlistData &data, PlistFormat *format, ErrorRef *error);
    // The same, consuming `data`: XML is parsed in place and the buffer freed before the value is
    // built, so that reading a large file costs about twice its size at the peak rather than four
    // times (a spare byte of capacity past the end spares the buffer a reallocation).
    static std::optional<PlistValue> fromData(PlistData &&data, ErrorRef *error = nullptr);
    // Reads a whole file and parses it. A file that cannot be read gives a host-domain error (260
    // no such file, 257 not permitted, 256 other) with the file path and the POSIX error as the
    // underlying error; a file that does not parse gives code 259 with the file path.
    static std::optional<PlistValue> fromFile(const std::string &path, ErrorRef *error = nullptr);
    static std::optional<PlistValue> fromFile(const std::string &path, PlistFormat *format, ErrorRef *error);
    // Serializes. A value that cannot be written faithfully (nested deeper than kPlistMaxDepth,
    // larger than the limits above, a string that is not valid UTF-8 or holds a NUL, a date out
    // of range) fails with host domain, code 512 (kHostErrorFileWriteUnknown), and a description.
    static std::optional<PlistData> toData(const PlistValue &value, PlistFormat format,
                                           ErrorRef *error = nullptr);
};

} // namespace orl
