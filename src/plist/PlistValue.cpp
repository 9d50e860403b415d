/*
 * Implements the tree of property-list values: a variant that holds one of eight types, and a
 * dictionary that keeps its entries in a vector in the order of insertion. Lookups scan that
 * vector; a hash index exists only while a larger dictionary is built or two dictionaries with
 * different key orders are compared. Integers of either sign share one 64-bit pattern, and the
 * accessor that is called decides how it is read. Accessors answer a type mismatch with null or an
 * empty optional, so callers must test the result.
 */
#include <orl/PropertyList.h>

#include <cmath>
#include <string_view>
#include <unordered_map>

namespace orl {

// ---- PlistDictionary ----

PlistDictionary::PlistDictionary() = default;

// Goes through the vector constructor, so that literal lists get the same treatment of repeated
// keys.
PlistDictionary::PlistDictionary(std::initializer_list<Entry> entries)
    : PlistDictionary(std::vector<Entry>(entries)) {}

PlistDictionary::PlistDictionary(std::vector<Entry> entries) {
    // Small dictionaries are checked for repeated keys directly, and kept as given when they have
    // none; larger ones go through a map.
    constexpr size_t kLinearLimit = 16;
    if (entries.size() <= kLinearLimit) {
        bool repeated = false;
        // Compares each key with those before it, at most 120 comparisons for 16 entries, without
        // allocating anything.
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
    index.reserve(entries.size());
    for (auto &entry : entries) {
        auto it = index.find(entry.first);
        if (it != index.end()) {
            // A repeated key keeps its first place and takes the later value: a=1, b=2, a=3
            // becomes a=3, b=2.
            _entries[it->second].second = std::move(entry.second);
            continue;
        }
        _entries.push_back(std::move(entry));
        // The view must be taken from the stored key, because the key in `entry` has just been
        // moved from.
        index.emplace(_entries.back().first, _entries.size() - 1);
    }
}

const PlistValue *PlistDictionary::find(const std::string &key) const {
    for (auto &entry : _entries)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

PlistValue *PlistDictionary::find(const std::string &key) {
    for (auto &entry : _entries)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

const PlistValue *PlistDictionary::find(const char *key) const {
    // The view spares building a string for the lookup. `key` must not be null, since its length
    // is found by reading up to the terminator.
    const std::string_view wanted(key);
    for (auto &entry : _entries)
        if (entry.first == wanted) return &entry.second;
    return nullptr;
}

PlistValue *PlistDictionary::find(const char *key) {
    const std::string_view wanted(key);
    for (auto &entry : _entries)
        if (entry.first == wanted) return &entry.second;
    return nullptr;
}

// An existing key keeps its place and a new one goes last. Appending may reallocate the vector, so
// pointers obtained from find() must not be kept across this call.
void PlistDictionary::set(const std::string &key, PlistValue value) {
    if (auto *existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    _entries.emplace_back(key, std::move(value));
}

bool PlistDictionary::erase(const std::string &key) {
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        if (it->first == key) {
            // The order of the remaining entries is kept. Erasing invalidates `it`, so the loop
            // must end here; keys are unique, so there is no second match to look for.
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

// The order of keys does not matter: a=1, b=2 equals b=2, a=1. The keys are compared by position
// first, and the index is built only when that finds a difference.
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
    std::unordered_map<std::string_view, const PlistValue *> index;
    index.reserve(other._entries.size());
    for (auto &entry : other._entries)
        index.emplace(entry.first, &entry.second);
    // One direction is enough: the sizes are equal and the keys are unique, so when every key here
    // is found in `other`, it has no additional ones.
    for (auto &entry : _entries) {
        auto it = index.find(entry.first);
        if (it == index.end() || !(entry.second == *it->second)) return false;
    }
    return true;
}

// ---- PlistValue ----

PlistValue::PlistValue() : _v(PlistDictionary()) {}
PlistValue::PlistValue(PlistDictionary v) : _v(std::move(v)) {}
PlistValue::PlistValue(PlistArray v) : _v(std::move(v)) {}
PlistValue::PlistValue(std::string v) : _v(std::move(v)) {}
// A null pointer becomes the empty string, since std::string cannot be built from null.
PlistValue::PlistValue(const char *v) : _v(std::string(v ? v : "")) {}
PlistValue::PlistValue(bool v) : _v(v) {}
// Widened to 64 signed bits first, so that the sign is extended: -1 is stored with all 64 bits
// set, the same as from the int64_t constructor.
PlistValue::PlistValue(int v) : _v(Integer{static_cast<uint64_t>(static_cast<int64_t>(v))}) {}
PlistValue::PlistValue(int64_t v) : _v(Integer{static_cast<uint64_t>(v)}) {}
PlistValue::PlistValue(uint64_t v) : _v(Integer{v}) {}
PlistValue::PlistValue(double v) : _v(v) {}
PlistValue::PlistValue(PlistData v) : _v(std::move(v)) {}
PlistValue::PlistValue(PlistDate v) : _v(v) {}

PlistType PlistValue::type() const {
    // Depends on the enumerators of PlistType standing in the same order as the alternatives of
    // the variant; a change to one needs the same change to the other.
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

std::optional<int64_t> PlistValue::asInteger() const {
    // Reads the stored bits as signed, so a value stored as 18446744073709551615 comes back as -1,
    // while asUnsigned() returns it unchanged.
    if (auto *i = std::get_if<Integer>(&_v)) return static_cast<int64_t>(i->bits);
    return std::nullopt;
}

std::optional<uint64_t> PlistValue::asUnsigned() const {
    if (auto *i = std::get_if<Integer>(&_v)) return i->bits;
    return std::nullopt;
}

std::optional<double> PlistValue::asReal() const {
    if (auto *d = std::get_if<double>(&_v)) return *d;
    // Integers are accepted too and are read as signed, so unsigned values from 2^63 on come out
    // negative. Beyond 2^53 in magnitude the result may be rounded.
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

// Walks the tree with its own stack, so that deep nesting cannot exhaust the call stack. A scalar
// or an empty container has depth 1; a dictionary holding an array of one integer has depth 3.
size_t PlistValue::depth() const {
    size_t deepest = 0;
    std::vector<std::pair<const PlistValue *, size_t>> pending{{this, 1}};
    while (!pending.empty()) {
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
// NaN counts as equal to NaN here, so that a value holding one still equals its own copy.
bool sameNumber(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}
} // namespace

bool PlistValue::operator==(const PlistValue &other) const {
    // Types must match exactly: the integer 1 and the real 1.0 differ, although asReal() gives 1.0
    // for both.
    if (_v.index() != other._v.index()) return false;
    switch (type()) {
    case PlistType::Real:
        return sameNumber(std::get<double>(_v), std::get<double>(other._v));
    case PlistType::Date:
        return sameNumber(std::get<PlistDate>(_v).secondsSinceReferenceDate,
                          std::get<PlistDate>(other._v).secondsSinceReferenceDate);
    default:
        // For containers this comes back to this operator for each child, so unlike depth() the
        // comparison recurses as deep as the values are nested.
        return _v == other._v;
    }
}

} // namespace orl
