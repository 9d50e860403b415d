/*
 * Holds the property-list value and its dictionary, and reads and writes them as XML or binary.
 * Reading runs through parse: the size is limited, the guard checks the raw bytes, libplist builds
 * a tree, and Converter turns it into values. Writing goes the other way: checkWritable refuses
 * what cannot be stored, build makes a libplist tree, and toData serializes and copies it. Both
 * directions share the string and date rules and the limits on depth, nodes and content. A failure
 * is logged, stored in the caller's error and returned as nullopt.
 */
#include <orl/PropertyList.h>

#include "platform/LogFormat.h"
#include "plist/PlistGuard.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <plist/plist.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace orl {

// ---- PlistDictionary ----

PlistDictionary::PlistDictionary() = default;

// Delegates through a vector copy, because an initializer list gives only const access to its
// elements.
PlistDictionary::PlistDictionary(std::initializer_list<Entry> entries)
    : PlistDictionary(std::vector<Entry>(entries)) {}

// Establishes the rule that the rest of the class relies on: no key occurs twice. The first
// occurrence fixes the position and the last one the value, so x=1, y=2, x=3 is kept as x=3, y=2.
PlistDictionary::PlistDictionary(std::vector<Entry> entries) {
    // Small dictionaries are checked for repeated keys directly, and kept as given when they have
    // none; larger ones go through a map.
    constexpr size_t kLinearLimit = 16;
    if (entries.size() <= kLinearLimit) {
        bool repeated = false;
        // Both loop conditions test `repeated`, so the search ends at the first match.
        for (size_t i = 1; i < entries.size() && !repeated; ++i)
            for (size_t k = 0; k < i && !repeated; ++k)
                repeated = entries[k].first == entries[i].first;
        if (!repeated) {
            _entries = std::move(entries);
            return;
        }
    }
    // Reserved up front, so that the views into the kept keys stay valid.
    _entries.reserve(entries.size());
    std::unordered_map<std::string_view, size_t> index;
    // The views point into the strings of `_entries`. A short string keeps its characters inside
    // the object, so a reallocation would leave its view dangling.
    index.reserve(entries.size());
    for (auto &entry : entries) {
        auto it = index.find(entry.first);
        if (it != index.end()) {
            // Only the value is replaced; the key and its index entry stay as they are.
            _entries[it->second].second = std::move(entry.second);
            continue;
        }
        // Moves the key as well, so the index has to be given the kept copy on the next line, not
        // `entry.first`.
        _entries.push_back(std::move(entry));
        index.emplace(_entries.back().first, _entries.size() - 1);
    }
}

const PlistValue *PlistDictionary::find(const std::string &key) const {
    for (auto &entry : _entries)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

// The pointer lets the caller change the value in place. It is good only until entries are added
// or erased, since both can move the elements.
PlistValue *PlistDictionary::find(const std::string &key) {
    for (auto &entry : _entries)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

// Replacing keeps the key's position, so a dictionary that is read, changed and written again
// keeps its key order.
void PlistDictionary::set(const std::string &key, PlistValue value) {
    if (auto *existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    _entries.emplace_back(key, std::move(value));
}

// Closes the gap by moving the later entries down, which preserves their order. Stopping at the
// first match is enough, because keys are unique.
bool PlistDictionary::erase(const std::string &key) {
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        if (it->first == key) {
            _entries.erase(it);
            return true;
        }
    }
    return false;
}

size_t PlistDictionary::size() const {
    return _entries.size();
}
bool PlistDictionary::empty() const {
    return _entries.empty();
}
std::vector<PlistDictionary::Entry>::const_iterator PlistDictionary::begin() const {
    return _entries.begin();
}
std::vector<PlistDictionary::Entry>::const_iterator PlistDictionary::end() const {
    return _entries.end();
}
std::vector<PlistDictionary::Entry>::iterator PlistDictionary::begin() {
    return _entries.begin();
}
std::vector<PlistDictionary::Entry>::iterator PlistDictionary::end() {
    return _entries.end();
}

// Compares as a mapping, without regard to order. The first loop finds whether the keys line up;
// if they do, the values are compared by position and no map is built.
bool PlistDictionary::operator==(const PlistDictionary &other) const {
    if (_entries.size() != other._entries.size()) return false;
    // Usually both hold their keys in the same order.
    size_t i = 0;
    for (; i < _entries.size(); ++i)
        if (_entries[i].first != other._entries[i].first) break;
    if (i == _entries.size()) {
        for (size_t j = 0; j < _entries.size(); ++j)
            if (!(_entries[j].second == other._entries[j].second)) return false;
        return true;
    }
    // The map borrows keys and values from `other`, so nothing is copied.
    std::unordered_map<std::string_view, const PlistValue *> index;
    index.reserve(other._entries.size());
    for (auto &entry : other._entries)
        index.emplace(entry.first, &entry.second);
    for (auto &entry : _entries) {
        auto it = index.find(entry.first);
        // A missing key or a differing value settles it. Since the sizes are equal and keys are
        // unique, `other` cannot hold a further key once all have matched.
        if (it == index.end() || !(entry.second == *it->second)) return false;
    }
    return true;
}

// ---- PlistValue ----

PlistValue::PlistValue() : _v(PlistDictionary()) {}
PlistValue::PlistValue(PlistDictionary v) : _v(std::move(v)) {}
PlistValue::PlistValue(PlistArray v) : _v(std::move(v)) {}
PlistValue::PlistValue(std::string v) : _v(std::move(v)) {}
// Without the null test, building the std::string would be undefined behaviour.
PlistValue::PlistValue(const char *v) : _v(std::string(v ? v : "")) {}
PlistValue::PlistValue(bool v) : _v(v) {}
// The step through int64_t extends the sign: -2 is stored as 0xFFFFFFFFFFFFFFFE, which asInteger()
// reads back as -2.
PlistValue::PlistValue(int v) : _v(Integer{static_cast<uint64_t>(static_cast<int64_t>(v))}) {}
PlistValue::PlistValue(int64_t v) : _v(Integer{static_cast<uint64_t>(v)}) {}
PlistValue::PlistValue(uint64_t v) : _v(Integer{v}) {}
PlistValue::PlistValue(double v) : _v(v) {}
PlistValue::PlistValue(PlistData v) : _v(std::move(v)) {}
PlistValue::PlistValue(PlistDate v) : _v(v) {}

// Depends on the enum listing the types in the order of the variant's alternatives. A new type has
// to be added at the same position in both.
PlistType PlistValue::type() const {
    return static_cast<PlistType>(_v.index());
}

const char *PlistValue::typeName() const {
    switch (type()) {
    case PlistType::Dictionary:
        return "dictionary";
    case PlistType::Array:
        return "array";
    case PlistType::String:
        return "string";
    case PlistType::Integer:
        return "integer";
    case PlistType::Real:
        return "real";
    case PlistType::Boolean:
        return "boolean";
    case PlistType::Data:
        return "data";
    case PlistType::Date:
        return "date";
    }
    return "unknown";
}

// As with the other accessors that return pointers, the result points into this value and ends
// with it, or when another value is assigned.
const PlistDictionary *PlistValue::asDictionary() const {
    return std::get_if<PlistDictionary>(&_v);
}
PlistDictionary *PlistValue::asDictionary() {
    return std::get_if<PlistDictionary>(&_v);
}
const PlistArray *PlistValue::asArray() const {
    return std::get_if<PlistArray>(&_v);
}
PlistArray *PlistValue::asArray() {
    return std::get_if<PlistArray>(&_v);
}
const std::string *PlistValue::asString() const {
    return std::get_if<std::string>(&_v);
}
const PlistData *PlistValue::asData() const {
    return std::get_if<PlistData>(&_v);
}

// Signed and unsigned integers are stored alike, so this does not tell whether the number was
// given as one above INT64_MAX; asUnsigned() returns the same bits unsigned.
std::optional<int64_t> PlistValue::asInteger() const {
    if (auto *i = std::get_if<Integer>(&_v)) return static_cast<int64_t>(i->bits);
    return std::nullopt;
}

std::optional<uint64_t> PlistValue::asUnsigned() const {
    if (auto *i = std::get_if<Integer>(&_v)) return i->bits;
    return std::nullopt;
}

// Lets a caller that wants a real accept an integer too, so 3 reads as 3.0. The reverse does not
// hold: asInteger() gives nullopt for a real.
std::optional<double> PlistValue::asReal() const {
    if (auto *d = std::get_if<double>(&_v)) return *d;
    if (auto *i = std::get_if<Integer>(&_v)) return static_cast<double>(static_cast<int64_t>(i->bits));
    return std::nullopt;
}

std::optional<bool> PlistValue::asBool() const {
    if (auto *b = std::get_if<bool>(&_v)) return *b;
    return std::nullopt;
}

std::optional<PlistDate> PlistValue::asDate() const {
    if (auto *d = std::get_if<PlistDate>(&_v)) return *d;
    return std::nullopt;
}

// Counts levels with the value itself as level 1. For [[], {"k": true}] the stack yields levels 1,
// 2, 2 and 3, so the result is 3.
size_t PlistValue::depth() const {
    size_t deepest = 0;
    std::vector<std::pair<const PlistValue *, size_t>> pending{{this, 1}};
    while (!pending.empty()) {
        // Copied out before pop_back, which ends the life of the element.
        auto [value, level] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, level);
        if (auto *array = value->asArray()) {
            for (auto &element : *array)
                pending.emplace_back(&element, level + 1);
        } else if (auto *dict = value->asDictionary()) {
            for (auto &entry : *dict)
                pending.emplace_back(&entry.second, level + 1);
        }
    }
    return deepest;
}

namespace {
// Plain comparison would make a value that holds NaN unequal to itself. Positive and negative zero
// still compare equal.
bool sameNumber(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}
} // namespace

// Reals and dates need their own cases because of NaN. For containers, the variant's comparison
// comes back to this operator for the elements.
bool PlistValue::operator==(const PlistValue &other) const {
    if (_v.index() != other._v.index()) return false;
    switch (type()) {
    case PlistType::Real:
        return sameNumber(std::get<double>(_v), std::get<double>(other._v));
    case PlistType::Date:
        return sameNumber(std::get<PlistDate>(_v).secondsSinceReferenceDate,
                          std::get<PlistDate>(other._v).secondsSinceReferenceDate);
    default:
        return _v == other._v;
    }
}

// ---- reading ----

namespace {

constexpr const char *kMalformed = "malformed property list";
constexpr const char *kEmpty = "property list is empty";
constexpr const char *kUID = "property list contains a UID, which has no value type";
constexpr const char *kBadString = "property list contains a string that is not valid UTF-8";
// The bounds are -2147483648 and 2147483647 seconds from 2001-01-01T00:00:00Z, the reference date
// of property lists: the range of the 32-bit seconds that splitDate gives out.
constexpr const char *kBadDate =
    "property list date is outside 1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z and cannot be written";
constexpr const char *kNotSerialized = "property list could not be serialized";

std::string tooBig() {
    return fmt::format("property list is larger than {} bytes", kPlistMaxInputSize);
}

// Owns a libplist tree.
struct Node {
    plist_t p = nullptr;
    Node() = default;
    explicit Node(plist_t node) : p(node) {}
    // A copy would free the same tree twice.
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    ~Node() {
        if (p) plist_free(p);
    }
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        // ASCII bytes stand for themselves and need no further checks.
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n;
        unsigned cp, min;
        // The leading bits give the length of the sequence. `cp` starts with the payload bits of
        // the first byte, and `min` is the smallest code point that needs this length. A stray
        // continuation byte such as 0x80 matches no case.
        if ((c & 0xE0) == 0xC0)
            n = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            n = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            n = 4, cp = c & 0x07, min = 0x10000;
        else
            return false;
        // Checked before the continuation bytes are read, so that a sequence cut off at the end of
        // the input is refused, not read past.
        if (static_cast<size_t>(end - p) < n) return false;
        for (size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then
            // 0x20AC.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // C1 BF decodes to 0x7F, below the minimum of 0x80, and ED A0 80 decodes to 0xD800, a
        // surrogate; both are refused.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n;
    }
    return true;
}

// Lets a check report and return in one statement: `return fail(problem, ...)`.
bool fail(std::string *problem, std::string text) {
    *problem = std::move(text);
    return false;
}

// Checks a string or key for the writer's and the reader's common rules.
bool checkString(std::string_view s, std::string *problem) {
    // NUL is valid UTF-8, so it needs a test of its own. The writer passes strings to libplist as
    // C strings, which end at the first NUL.
    if (s.find('\0') != std::string_view::npos) return fail(problem, PlistGuard::kNulString);
    if (!isValidUTF8(s)) return fail(problem, kBadString);
    return true;
}

// Rounds a date to the microsecond, the precision that the writer keeps. Dates far outside the
// writable range are left as they are.
double roundToMicroseconds(double seconds) {
    // From 2^52 upwards a double has no fractional part, so there is nothing to round. NaN and
    // infinities are returned as they are.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 0x1p52) return seconds;
    // Floor keeps the fraction non-negative for dates before the reference date: -0.25 becomes -1
    // and 750000 microseconds.
    double whole = std::floor(seconds);
    double micros = std::nearbyint((seconds - whole) * 1e6);
    // 2.9999997 gives 999999.7, which rounds to a full second and is carried into `whole`.
    if (micros >= 1e6) whole += 1, micros = 0;
    return whole + micros / 1e6;
}

// Splits a date into the whole seconds (rounded down) and microseconds that libplist stores.
bool splitDate(double seconds, int32_t *whole, int32_t *micros) {
    if (!std::isfinite(seconds)) return false;
    double w = std::floor(seconds);
    double m = std::nearbyint((seconds - w) * 1e6);
    if (m >= 1e6) w += 1, m = 0;
    // Compared as doubles before the casts, since converting an out-of-range double to an integer
    // is undefined. It follows the carry because a date just under 2147483648 can round up to it.
    if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max()) return false;
    *whole = static_cast<int32_t>(w);
    *micros = static_cast<int32_t>(m);
    return true;
}

// Dictionaries of at most this many keys find repeated keys by a linear search, not a hash map.
constexpr size_t kLinearKeySearchLimit = 16;

// Turns a libplist tree into a PlistValue without recursion. For binary input the guard maps each
// node to the object it came from, so that dates are read exactly: libplist truncates them to
// microseconds and loses the sign of a fraction between -1 and 0.
class Converter {
  public:
    // The guard is null for XML input, which has no object table. It is borrowed and has to
    // outlive the converter.
    explicit Converter(const PlistGuard *guard) : _guard(guard) {}

    // Fills `out` from the top down: a container is put in place first, and its children are then
    // written straight into its slots. The counters are not reset, so a converter serves one run.
    // On failure `out` may be partly filled.
    bool run(plist_t root, PlistValue *out, std::string *problem) {
        _pending.push_back({root, out, _guard ? _guard->topObject() : 0, 1});
        while (!_pending.empty()) {
            // Taken by value, because convert() pushes onto `_pending` and could move the element
            // under a reference.
            Item item = _pending.back();
            _pending.pop_back();
            if (!convert(item, problem)) return false;
        }
        return true;
    }

  private:
    struct Item {
        plist_t node;
        // A slot inside its parent container. It stays valid because no container is resized once
        // its children are queued.
        PlistValue *dest;
        uint64_t object; // index in the binary object table
        size_t depth;
    };

    // The total covers the whole tree, with dictionary keys included, as in checkWritable.
    bool count(std::string *problem) {
        if (++_nodes > kPlistMaxNodes) return fail(problem, PlistGuard::tooMany());
        return true;
    }
    // Adds up the bytes of keys, strings and data over the whole tree. Strings and data are added
    // before they are copied, so the limit also holds back the copying.
    bool addContent(size_t bytes, std::string *problem) {
        _content += bytes;
        if (_content > kPlistMaxContentSize) return fail(problem, PlistGuard::tooLarge());
        return true;
    }
    // A container's size must match what the guard checked.
    bool sameCount(const Item &item, uint64_t n) const {
        // The guard's references are looked up by position, so with a different count they would
        // no longer belong to the nodes that libplist returns. XML has nothing to compare with and
        // passes.
        return !_guard || _guard->containerCount(item.object) == n;
    }

    // Handles one node: a scalar is stored at once, while a container is stored with empty slots
    // and its children are queued. The depth travels with the item because there is no call stack
    // to measure it by.
    bool convert(const Item &item, std::string *problem) {
        if (!item.node) return fail(problem, kMalformed);
        if (item.depth > kPlistMaxDepth) return fail(problem, PlistGuard::tooDeep());
        if (!count(problem)) return false;
        switch (plist_get_node_type(item.node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(item.node, &v);
            *item.dest = PlistValue(v != 0);
            return true;
        }
        case PLIST_UINT: {
            // The 64 bits are kept unchanged, and the accessors later decide whether to read them
            // as signed or unsigned.
            uint64_t v = 0;
            plist_get_uint_val(item.node, &v);
            *item.dest = PlistValue(v);
            return true;
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(item.node, &v);
            *item.dest = PlistValue(v);
            return true;
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char *text = plist_get_string_ptr(item.node, &length);
            // A null pointer counts as an empty string, whatever length came with it.
            std::string_view s(text ? text : "", text ? length : 0);
            if (!checkString(s, problem) || !addContent(s.size(), problem)) return false;
            *item.dest = PlistValue(std::string(s));
            return true;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char *bytes = plist_get_data_ptr(item.node, &length);
            // With the length forced to 0, the range built from the null pointer below is empty
            // and nothing is read.
            if (!bytes) length = 0;
            if (!addContent(length, problem)) return false;
            const auto *b = reinterpret_cast<const uint8_t *>(bytes);
            *item.dest = PlistValue(PlistData(b, b + length));
            return true;
        }
        case PLIST_DATE: {
            double seconds;
            // The guard supplies the date as a double, with no split into parts. XML dates take
            // the other branch.
            if (_guard && _guard->isDate(item.object)) {
                seconds = _guard->dateValue(item.object);
            } else {
                int32_t whole = 0, micros = 0;
                plist_get_date_val(item.node, &whole, &micros);
                // The parts are simply added: -1 and 250000 give -0.75.
                seconds = static_cast<double>(whole) + static_cast<double>(micros) / 1e6;
            }
            *item.dest = PlistValue(PlistDate{roundToMicroseconds(seconds)});
            return true;
        }
        case PLIST_ARRAY:
            return convertArray(item, problem);
        case PLIST_DICT:
            return convertDictionary(item, problem);
        // Has its own message because a UID is legal in a binary property list but has no
        // counterpart in PlistValue.
        case PLIST_UID:
            return fail(problem, kUID);
        default:
            return fail(problem, kMalformed);
        }
    }

    bool convertArray(const Item &item, std::string *problem) {
        uint32_t n = plist_array_get_size(item.node);
        // Comes before the allocation, so for binary input no array is sized from a count that the
        // guard does not share.
        if (!sameCount(item, n)) return fail(problem, kMalformed);
        *item.dest = PlistValue(PlistArray(n));
        // Fetched from its final place: pointers to the elements are queued below, and the array
        // must not move after that.
        PlistArray &array = *item.dest->asArray();
        // An iterator, not plist_array_get_item: for arrays read from binary input that walks the
        // elements from the start every time, which makes a large array take minutes.
        plist_array_iter iter = nullptr;
        plist_array_new_iter(item.node, &iter);
        // Serves both as the index of the slot and as the position for the guard's reference.
        uint32_t seen = 0;
        for (; iter && seen < n; ++seen) {
            plist_t child = nullptr;
            plist_array_next_item(item.node, iter, &child);
            // A missing child ends the loop early, and the comparison of `seen` with `n` then
            // reports it.
            if (!child) break;
            uint64_t object = _guard ? _guard->reference(item.object, seen) : 0;
            // The stack hands out the last child first. The order of the result is not affected,
            // as each item knows its slot, but with several bad elements the last one is reported.
            _pending.push_back({child, &array[seen], object, item.depth + 1});
        }
        // The iterator is allocated by libplist and belongs to the caller. Freeing null is
        // harmless, so the case without an iterator needs no test.
        std::free(iter);
        if (seen != n) return fail(problem, kMalformed);
        return true;
    }

    // Works in two passes. The first collects the keys and remembers which node supplies each
    // value; the second queues the values once the entries have reached their final place, since
    // pointers taken earlier could dangle.
    bool convertDictionary(const Item &item, std::string *problem) {
        // Where the value of a key comes from; `sources` runs parallel to `entries`.
        struct Source {
            plist_t node;
            uint64_t object;
        };
        uint32_t n = plist_dict_get_size(item.node);
        if (!sameCount(item, n)) return fail(problem, kMalformed);

        std::vector<PlistDictionary::Entry> entries;
        std::vector<Source> sources;
        // Maps a key to its index in `entries`. Filled only for dictionaries above the linear
        // limit.
        std::unordered_map<std::string, size_t> slots;
        entries.reserve(n);
        sources.reserve(n);
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(item.node, &iter);
        bool ok = true;
        uint32_t seen = 0;
        for (; iter && seen < n; ++seen) {
            char *key = nullptr;
            plist_t child = nullptr;
            plist_dict_next_item(item.node, iter, &key, &child);
            if (!key || !child) {
                // The key is a copy made for the caller, so it has to be freed even when only the
                // child is missing.
                std::free(key);
                break;
            }
            std::string name(key);
            std::free(key);
            // Sets a flag and leaves the loop where it could return, so that the iterator is still
            // freed. A repeated key is counted each time it occurs.
            if (!checkString(name, problem) || !addContent(name.size(), problem) || !count(problem)) {
                ok = false;
                break;
            }
            // A binary dictionary lists all its key references first and then all its value
            // references. With three pairs, the value of pair 1 is therefore reference 4.
            uint64_t object = _guard ? _guard->reference(item.object, n + seen) : 0;
            // A repeated key keeps its first place and takes the later value. Small dictionaries
            // (metadata, most of what is read) are searched directly; larger ones through a map.
            size_t slot = entries.size();
            if (n <= kLinearKeySearchLimit) {
                for (size_t k = 0; k < entries.size(); ++k)
                    if (entries[k].first == name) {
                        slot = k;
                        break;
                    }
            } else {
                // emplace leaves an existing key alone and returns its index; a new key gets the
                // index of the entry about to be appended. The comparison below tells the two
                // apart.
                slot = slots.emplace(name, entries.size()).first->second;
            }
            if (slot == entries.size()) {
                // The empty value only holds the place until the second pass queues it for
                // conversion.
                entries.emplace_back(std::move(name), PlistValue());
                sources.push_back({child, object});
            } else {
                // For the keys a, b, a the third pair has slot 0, so its node replaces the first
                // one. The replaced value is never queued, and so never converted.
                sources[slot] = {child, object};
            }
        }
        std::free(iter);
        if (!ok) return false;
        // Reached with fewer pairs when the iterator could not be made or a pair was incomplete.
        if (seen != n) return fail(problem, kMalformed);

        *item.dest = PlistValue(PlistDictionary(std::move(entries)));
        // One index serves both lists, because the keys are already unique and the dictionary's
        // constructor therefore neither drops nor moves an entry.
        size_t i = 0;
        for (auto &entry : *item.dest->asDictionary()) {
            _pending.push_back({sources[i].node, &entry.second, sources[i].object, item.depth + 1});
            ++i;
        }
        return true;
    }

    // Null for XML input; not owned.
    const PlistGuard *_guard;
    // Used as a stack of the nodes still to be converted; it takes the place of recursion.
    std::vector<Item> _pending;
    size_t _nodes = 0;
    uint64_t _content = 0;
};

// The path is added only when the bytes came from a file.
ErrorRef corruptError(const std::string &description, const std::optional<std::string> &path) {
    UserInfo info{{kLocalizedDescriptionKey, description}};
    if (path) info.emplace(kFilePathErrorKey, *path);
    return HostError::make(kHostErrorDomain, kHostErrorFileReadCorruptFile, std::move(info));
}

// The one path that all readers share. `path` is used only for the log and the error; the bytes
// are already in memory. `format` may be null and is written only on success.
std::optional<PlistValue> parse(const uint8_t *bytes, size_t length, ErrorRef *error, PlistFormat *format,
                                const std::optional<std::string> &path) {
    auto reject = [&](const std::string &problem) -> std::optional<PlistValue> {
        if (path)
            log::debug("Cannot read property list {}: {}", *path, problem);
        else
            log::debug("Cannot read property list: {}", problem);
        storeError(error, corruptError(problem, path));
        return std::nullopt;
    };
    // Also covers an empty file, for which the vector may give a null pointer.
    if (!bytes || length == 0) return reject(kEmpty);
    // Comes before the checks and copies, and the conversions of the length to 32 bits below rely
    // on it.
    if (length > kPlistMaxInputSize) return reject(tooBig());

    std::string problem;
    PlistGuard guard;
    Node root;
    const bool binary = PlistGuard::isBinary(bytes, length);
    if (binary) {
        // The guard sees the bytes before libplist does. It is also kept for Converter, which asks
        // it for counts, references and dates, so it has to live until the conversion ends.
        if (!guard.checkBinary(bytes, length, &problem)) return reject(problem);
        plist_from_bin(reinterpret_cast<const char *>(bytes), static_cast<uint32_t>(length), &root.p);
    } else {
        if (!PlistGuard::checkXML(bytes, length, &problem)) return reject(problem);
        // The parser gets a terminated copy, so that nothing it does can run past the input.
        std::string text(reinterpret_cast<const char *>(bytes), length);
        plist_from_xml(text.c_str(), static_cast<uint32_t>(length), &root.p);
    }
    // The results of the parser calls are not looked at; a tree that was not built shows as a null
    // root.
    if (!root.p) return reject(kMalformed);

    PlistValue value;
    // Once the conversion is done, `value` owns all its contents, so the tree can be freed when
    // `root` goes out of scope.
    if (!Converter(binary ? &guard : nullptr).run(root.p, &value, &problem)) return reject(problem);
    if (format) *format = binary ? PlistFormat::Binary : PlistFormat::XML;
    return value;
}

// Takes the error number as an argument because errno may have changed by the time this runs. The
// general code stays for numbers without a case of their own, such as EISDIR.
ErrorRef readError(int err, const std::string &what, const std::string &path) {
    int64_t code = kHostErrorFileReadUnknown;
    // ENOTDIR arises when a parent in the path is not a directory, in which case the file cannot
    // exist either.
    if (err == ENOENT || err == ENOTDIR)
        code = kHostErrorFileReadNoSuchFile;
    else if (err == EACCES || err == EPERM)
        code = kHostErrorFileReadNoPermission;
    UserInfo info{
        {kLocalizedDescriptionKey,
         fmt::format("cannot read property list file \"{}\": {}", path, std::strerror(err))},
        {kFilePathErrorKey, path},
        {kUnderlyingErrorKey, HostError::posix(err, what, path)},
    };
    return HostError::make(kHostErrorDomain, code, std::move(info));
}

// ---- writing ----

// Checks everything that the writer cannot store faithfully before libplist sees the value.
bool checkWritable(const PlistValue &root, std::string *problem) {
    size_t nodes = 0;
    uint64_t content = 0;
    std::vector<std::pair<const PlistValue *, size_t>> pending{{&root, 1}};
    // The bytes are added only after the check has passed.
    auto addString = [&](const std::string &s) {
        if (!checkString(s, problem)) return false;
        content += s.size();
        return true;
    };
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (depth > kPlistMaxDepth) return fail(problem, PlistGuard::tooDeep());
        // Counts the value just popped. The keys are counted separately below, since they are
        // never queued.
        if (++nodes > kPlistMaxNodes) return fail(problem, PlistGuard::tooMany());
        switch (value->type()) {
        case PlistType::Dictionary:
            for (auto &entry : *value->asDictionary()) {
                if (++nodes > kPlistMaxNodes) return fail(problem, PlistGuard::tooMany());
                if (!addString(entry.first)) return false;
                pending.emplace_back(&entry.second, depth + 1);
            }
            break;
        case PlistType::Array:
            for (auto &element : *value->asArray())
                pending.emplace_back(&element, depth + 1);
            break;
        case PlistType::String:
            if (!addString(*value->asString())) return false;
            break;
        case PlistType::Data:
            content += value->asData()->size();
            // Data needs no check of its content, only of its size.
            break;
        case PlistType::Date: {
            int32_t whole, micros;
            if (!splitDate(value->asDate()->secondsSinceReferenceDate, &whole, &micros))
                return fail(problem, kBadDate);
            break;
        }
        // Integers, reals and booleans have no content to check and add nothing to the total.
        default:
            break;
        }
        // Compared after each value, and once more than kPlistMaxContentSize bytes are found the
        // rest is not visited.
        if (content > kPlistMaxContentSize) return fail(problem, PlistGuard::tooLarge());
    }
    return true;
}

// A libplist node for a scalar, or an empty container.
plist_t makeNode(const PlistValue &value, PlistFormat format) {
    switch (value.type()) {
    case PlistType::Dictionary:
        return plist_new_dict();
    case PlistType::Array:
        return plist_new_array();
    case PlistType::String:
        // Passes no length, so the string must not contain a NUL.
        return plist_new_string(value.asString()->c_str());
    case PlistType::Integer:
        return plist_new_uint(*value.asUnsigned());
    case PlistType::Real:
        return plist_new_real(*value.asReal());
    case PlistType::Boolean:
        return plist_new_bool(*value.asBool() ? 1 : 0);
    case PlistType::Data: {
        const PlistData &data = *value.asData();
        return plist_new_data(reinterpret_cast<const char *>(data.data()), data.size());
    }
    case PlistType::Date: {
        int32_t whole = 0, micros = 0;
        // The zeros are only a fallback: the date has already been split once with success.
        splitDate(value.asDate()->secondsSinceReferenceDate, &whole, &micros);
        // The XML form has whole seconds only. Given a fraction, libplist would round toward zero;
        // leaving it out rounds down, as documented.
        return plist_new_date(whole, format == PlistFormat::XML ? 0 : micros);
    }
    }
    return nullptr;
}

// Builds the libplist tree of a checked value without recursion.
plist_t build(const PlistValue &root, PlistFormat format) {
    struct Frame {
        const PlistValue *value;
        plist_t node;
        size_t next;
    };
    plist_t top = makeNode(root, format);
    std::vector<Frame> path;
    if (root.isArray() || root.isDictionary()) path.push_back({&root, top, 0});
    while (!path.empty()) {
        Frame &frame = path.back();
        const PlistValue *child = nullptr;
        plist_t node = nullptr;
        if (auto *dict = frame.value->asDictionary()) {
            // All children are attached, so this container is complete and its parent continues
            // with its own `next`.
            if (frame.next == dict->size()) {
                path.pop_back();
                continue;
            }
            // Advances `next` before the child is pushed, so that the parent resumes at the
            // following entry.
            auto &entry = *(dict->begin() + static_cast<std::ptrdiff_t>(frame.next++));
            child = &entry.second;
            node = makeNode(*child, format);
            // From here on the parent owns the node. `node` can still be filled through the
            // pointer, which is how child containers get their contents.
            plist_dict_set_item(frame.node, entry.first.c_str(), node);
        } else {
            auto &array = *frame.value->asArray();
            if (frame.next == array.size()) {
                path.pop_back();
                continue;
            }
            child = &array[frame.next++];
            node = makeNode(*child, format);
            plist_array_append_item(frame.node, node);
        }
        // Has to stay the last step of the loop: growing `path` can invalidate the `frame`
        // reference.
        if (child->isArray() || child->isDictionary()) path.push_back({child, node, 0});
    }
    return top;
}

} // namespace

// Without a path, errors from bytes in memory carry only the description.
std::optional<PlistValue> PropertyList::fromData(const uint8_t *bytes, size_t length, ErrorRef *error) {
    return parse(bytes, length, error, nullptr, std::nullopt);
}

std::optional<PlistValue> PropertyList::fromData(const uint8_t *bytes, size_t length, PlistFormat *format,
                                                 ErrorRef *error) {
    return parse(bytes, length, error, format, std::nullopt);
}

std::optional<PlistValue> PropertyList::fromData(const PlistData &data, ErrorRef *error) {
    return parse(data.data(), data.size(), error, nullptr, std::nullopt);
}

std::optional<PlistValue> PropertyList::fromData(const PlistData &data, PlistFormat *format, ErrorRef *error) {
    return parse(data.data(), data.size(), error, format, std::nullopt);
}

std::optional<PlistValue> PropertyList::fromFile(const std::string &path, ErrorRef *error) {
    return fromFile(path, nullptr, error);
}

std::optional<PlistValue> PropertyList::fromFile(const std::string &path, PlistFormat *format, ErrorRef *error) {
    // Non-blocking, so that a FIFO planted in place of the file cannot hang the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Saved first, because logging may change errno.
        int err = errno;
        log::debug("Cannot open property list {}: {}", path, std::strerror(err));
        storeError(error, readError(err, "open", path));
        return std::nullopt;
    }
    // Closes the descriptor for the failures after open. `err` is passed by value, so closing
    // cannot overwrite the error that is reported.
    auto fail = [&](int err) -> std::optional<PlistValue> {
        ::close(fd);
        log::debug("Cannot read property list {}: {}", path, std::strerror(err));
        storeError(error, readError(err, "read", path));
        return std::nullopt;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    // Opening a directory for reading succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);

    std::vector<uint8_t> bytes;
    // The size only sets the first allocation; the loop reads to the end even if the file has
    // grown since. The extra byte leaves room for the one past the limit.
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), kPlistMaxInputSize) + 1);
    // Read at most one byte past the limit: enough to tell that the file is too large.
    uint8_t chunk[64 * 1024];
    while (bytes.size() <= kPlistMaxInputSize) {
        // With exactly kPlistMaxInputSize bytes held, this asks for one more. If it arrives, the
        // loop ends and parse refuses the input as too large; if not, the file just fits.
        size_t want = std::min(sizeof chunk, kPlistMaxInputSize + 1 - bytes.size());
        ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            // Interrupted by a signal before any data arrived, so the read is simply repeated.
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // The end of the file. A FIFO that no one has open for writing also ends up here and is
        // then reported as empty.
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return parse(bytes.data(), bytes.size(), error, format, path);
}

// Nothing is written to disk here; the caller gets the bytes. The size limit is the one used for
// reading, so output that parse would refuse for its size is not returned.
std::optional<PlistData> PropertyList::toData(const PlistValue &value, PlistFormat format, ErrorRef *error) {
    auto reject = [&](const std::string &problem) -> std::optional<PlistData> {
        log::debug("Cannot write property list: {}", problem);
        storeError(error, HostError::withDescription(kHostErrorDomain, kHostErrorFileWriteUnknown, problem));
        return std::nullopt;
    };
    std::string problem;
    if (!checkWritable(value, &problem)) return reject(problem);

    // Takes ownership at once, so the tree is freed however the function is left.
    Node root(build(value, format));
    char *out = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Binary)
        plist_to_bin(root.p, &out, &length);
    else
        plist_to_xml(root.p, &out, &length);
    // Both serializers leave `out` null when they fail, so one test covers the two forms.
    if (!out) return reject(kNotSerialized);
    const auto *b = reinterpret_cast<const uint8_t *>(out);
    std::optional<PlistData> data;
    // An oversized result is not copied. It is refused only below, after the buffer of libplist
    // has been released.
    if (length <= kPlistMaxInputSize) data.emplace(b, b + length);
    if (format == PlistFormat::Binary)
        plist_to_bin_free(out);
    else
        plist_to_xml_free(out);
    if (!data) return reject(tooBig());
    return data;
}

} // namespace orl
