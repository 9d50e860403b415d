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
// Thread-safety: values have no shared state; the reader and writer are reentrant.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orl {

class PlistValue;

// Seconds since 2001-01-01 00:00:00 UTC.
struct PlistDate {
    double secondsSinceReferenceDate = 0;
    bool operator==(const PlistDate &) const = default;
};

// An insertion-ordered dictionary with string keys.
class ORL_EXPORT PlistDictionary {
  public:
    using Entry = std::pair<std::string, PlistValue>;

    PlistDictionary();
    PlistDictionary(std::initializer_list<Entry> entries);

    const PlistValue *find(const std::string &key) const;
    PlistValue *find(const std::string &key);
    // Replaces the value of an existing key in place, else appends.
    void set(const std::string &key, PlistValue value);
    bool erase(const std::string &key);
    size_t size() const;
    bool empty() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    std::vector<Entry>::iterator begin();
    std::vector<Entry>::iterator end();
    bool operator==(const PlistDictionary &other) const;

  private:
    std::vector<Entry> _entries;
};

using PlistArray = std::vector<PlistValue>;
using PlistData = std::vector<uint8_t>;

enum class PlistType { Dictionary, Array, String, Integer, Real, Boolean, Data, Date };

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

    PlistType type() const;
    // A short type name for messages: "dictionary", "array", "string", "integer", "real",
    // "boolean", "data", "date".
    const char *typeName() const;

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

    bool operator==(const PlistValue &other) const;

  private:
    struct Integer {
        uint64_t bits;
        bool operator==(const Integer &) const = default;
    };
    std::variant<PlistDictionary, PlistArray, std::string, Integer, double, bool, PlistData, PlistDate> _v;
};

enum class PlistFormat { XML, Binary };

// Deepest nesting that the reader accepts and the writer produces.
inline constexpr size_t kPlistMaxDepth = 512;
// Largest input the reader accepts, in bytes.
inline constexpr size_t kPlistMaxInputSize = 64u << 20;

class ORL_EXPORT PropertyList {
  public:
    // Parses XML or binary input (chosen by its header). On failure: absent, and an error of the
    // host domain, code 259 (kHostErrorFileReadCorruptFile), whose description says what is wrong.
    static std::optional<PlistValue> fromData(const uint8_t *bytes, size_t length, ErrorRef *error = nullptr,
                                              PlistFormat *format = nullptr);
    static std::optional<PlistValue> fromData(const PlistData &data, ErrorRef *error = nullptr,
                                              PlistFormat *format = nullptr);
    // Reads a whole file and parses it. A file that cannot be read gives the host file error.
    static std::optional<PlistValue> fromFile(const std::string &path, ErrorRef *error = nullptr,
                                              PlistFormat *format = nullptr);
    // Serializes. A value nested deeper than kPlistMaxDepth fails with host domain, code 512.
    static std::optional<PlistData> toData(const PlistValue &value, PlistFormat format,
                                           ErrorRef *error = nullptr);
};

} // namespace orl
