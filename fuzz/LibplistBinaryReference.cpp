// The binary reader as it was before BinaryPlistReader: a guard that checks the structure, then
// libplist's plist_from_bin, then a converter of its tree. Only the differential fuzzer uses it,
// as the reference that BinaryPlistReader must agree with.
#include "LibplistBinaryReference.h"

#include <orl/PropertyList.h>

#include "plist/PlistRules.h"

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <plist/plist.h>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orl::fuzzref {

namespace {

std::string tooDeep() {
    return fmt::format("property list nested deeper than {} levels", kPlistMaxDepth);
}
std::string tooMany() {
    return fmt::format("property list has more than {} objects", kPlistMaxNodes);
}
std::string tooLarge() {
    return fmt::format("property list has more than {} bytes of strings and data", kPlistMaxContentSize);
}
constexpr const char *kNulString = "property list contains a string with a NUL character";
constexpr const char *kUID = "property list contains a UID, which has no value type";

constexpr const char *kMalformed = "malformed property list";
constexpr const char *kTruncated = "binary property list is truncated";
constexpr const char *kBadVersion = "binary property list has an unsupported version";
constexpr const char *kBadTrailer = "binary property list has a bad trailer";
constexpr const char *kBadOffset = "binary property list has an object offset out of range";
constexpr const char *kBadReference = "binary property list has an object reference out of range";
constexpr const char *kUnknownObject = "binary property list has an object of unknown type";
constexpr const char *kBadLength = "binary property list has a bad object length";
constexpr const char *kOverrun = "binary property list has an object that extends past the object data";
constexpr const char *kCycle = "binary property list has a cyclic object reference";
constexpr const char *kKeyType = "binary property list has a dictionary key that is not a string";

bool fail(std::string *problem, std::string text) {
    if (problem) *problem = std::move(text);
    return false;
}

// The string rules and the date rounding are the library's own (plist/PlistRules.h): what the
// fuzzer compares is the structure and the values, not those rules twice.
using plistrules::checkString;
using plistrules::roundToMicroseconds;

class BinaryGuard {
  public:
    // Checks binary input: the "bplist00" header, the trailer, every entry of the offset table,
    // and every object that the top object reaches (its extent, its references, the nesting depth,
    // cycles through an ancestor, the number of visits and the size of string and data contents
    // with shared objects counted at every place they appear, dictionary keys that are strings,
    // strings without NUL characters). On failure returns false and stores
    // a description in `problem`; on success the accessors below describe the checked objects.
    bool checkBinary(const uint8_t *bytes, size_t length, std::string *problem);

    // After a successful checkBinary. Object numbers are indexes into the offset table; the
    // accessors may be called only for the top object and objects reachable from it.
    uint64_t topObject() const { return _topObject; }
    // The number of elements of an array or set, or of entries of a dictionary; 0 for others.
    uint64_t containerCount(uint64_t object) const;
    // Element `index` of an array or set; for a dictionary with n entries, key `index` when
    // index < n, else value `index - n`.
    uint64_t reference(uint64_t object, uint64_t index) const;
    // Whether the object is a date, and its exact seconds since 2001-01-01 UTC.
    bool isDate(uint64_t object) const;
    double dateValue(uint64_t object) const;

  private:
    struct Object {
        uint8_t marker = 0;
        uint64_t count = 0;       // elements, entries, or content units of strings and data
        uint64_t references = 0;  // object references that follow (2 per dictionary entry)
        size_t contentOffset = 0; // first byte after the marker and any length
        uint64_t contentSize = 0; // bytes of string or data contents (UTF-16 strings: units)
    };

    uint64_t readUnsigned(size_t offset, unsigned width) const;
    uint64_t objectOffset(uint64_t object) const;
    bool describe(uint64_t object, Object *out, std::string *problem) const;
    // The steps of checkBinary, in order; each stores a description in `problem` on failure.
    bool checkHeaderAndTrailer(std::string *problem);
    bool checkOffsetTable(std::string *problem) const;
    bool walkObjectGraph(std::string *problem) const;
    // What the reader needs of one object: a key that is a string, strings without NUL.
    bool checkObjectContents(const Object &o, bool isKey, std::string *problem) const;

    const uint8_t *_bytes = nullptr;
    size_t _length = 0;
    unsigned _offsetSize = 0;
    unsigned _referenceSize = 0;
    uint64_t _objectCount = 0;
    uint64_t _topObject = 0;
    uint64_t _offsetTableOffset = 0;
};

uint64_t BinaryGuard::readUnsigned(size_t offset, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | _bytes[offset + i];
    return v;
}

uint64_t BinaryGuard::objectOffset(uint64_t object) const {
    return readUnsigned(static_cast<size_t>(_offsetTableOffset + object * _offsetSize), _offsetSize);
}

// One switch over the object markers of the binary format, each case a few lines of bounds
// arithmetic: splitting it would scatter the format's table over several functions. Its
// cognitive complexity (about 47) is that of the table, not of nested logic.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool BinaryGuard::describe(uint64_t object, Object *out, std::string *problem) const {
    // Objects lie between the header and the offset table; every offset was checked to point there.
    const uint64_t limit = _offsetTableOffset;
    size_t pos = static_cast<size_t>(objectOffset(object));
    const uint8_t marker = _bytes[pos++];
    const unsigned kind = marker >> 4, low = marker & 0x0f;
    auto fits = [&](uint64_t size) { return size <= limit - pos; };

    Object o;
    o.marker = marker;
    switch (kind) {
    case 0x0: // false, true
        if (low != 0x8 && low != 0x9) return fail(problem, kUnknownObject);
        break;
    case 0x1: // integer of 2^low bytes
        if (low > 4) return fail(problem, kUnknownObject);
        if (!fits(uint64_t(1) << low)) return fail(problem, kOverrun);
        break;
    case 0x2: // real of 4 or 8 bytes
        if (low != 2 && low != 3) return fail(problem, kUnknownObject);
        if (!fits(uint64_t(1) << low)) return fail(problem, kOverrun);
        break;
    case 0x3: // date
        if (low != 3) return fail(problem, kUnknownObject);
        if (!fits(8)) return fail(problem, kOverrun);
        break;
    case 0x8: // UID of low + 1 bytes
        if (!fits(low + 1)) return fail(problem, kOverrun);
        break;
    case 0x4:   // data
    case 0x5:   // ASCII string
    case 0x6:   // UTF-16 string
    case 0xA:   // array
    case 0xC:   // set
    case 0xD: { // dictionary
        uint64_t count = low;
        if (low == 0x0f) {
            if (!fits(1)) return fail(problem, kOverrun);
            const uint8_t lengthMarker = _bytes[pos++];
            if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0f) > 3) return fail(problem, kBadLength);
            const unsigned width = 1u << (lengthMarker & 0x0f);
            if (!fits(width)) return fail(problem, kOverrun);
            count = readUnsigned(pos, width);
            pos += width;
        }
        // Every unit takes at least one byte, so a count beyond the limit cannot fit; checking it
        // first keeps the products below from overflowing.
        if (count > limit) return fail(problem, kOverrun);
        uint64_t size = count;
        if (kind == 0x6) size = count * 2;
        if (kind == 0xA || kind == 0xC) size = count * _referenceSize;
        if (kind == 0xD) size = count * 2 * _referenceSize;
        if (!fits(size)) return fail(problem, kOverrun);
        o.count = count;
        o.contentOffset = pos;
        if (kind == 0xA || kind == 0xC)
            o.references = count;
        else if (kind == 0xD)
            o.references = count * 2;
        else
            o.contentSize = count;
        break;
    }
    default:
        return fail(problem, kUnknownObject);
    }
    *out = o;
    return true;
}

namespace {
constexpr size_t kHeaderSize = 8, kTrailerSize = 32;
} // namespace

bool BinaryGuard::checkBinary(const uint8_t *bytes, size_t length, std::string *problem) {
    _bytes = bytes;
    _length = length;
    return checkHeaderAndTrailer(problem) && checkOffsetTable(problem) && walkObjectGraph(problem);
}

bool BinaryGuard::checkHeaderAndTrailer(std::string *problem) {
    if (!_bytes || _length < kHeaderSize + 1 + 1 + kTrailerSize) return fail(problem, kTruncated);
    if (std::memcmp(_bytes, "bplist00", kHeaderSize) != 0) return fail(problem, kBadVersion);

    const size_t trailer = _length - kTrailerSize;
    _offsetSize = _bytes[trailer + 6];
    _referenceSize = _bytes[trailer + 7];
    _objectCount = readUnsigned(trailer + 8, 8);
    _topObject = readUnsigned(trailer + 16, 8);
    _offsetTableOffset = readUnsigned(trailer + 24, 8);
    if (_offsetSize < 1 || _offsetSize > 8 || _referenceSize < 1 || _referenceSize > 8)
        return fail(problem, kBadTrailer);
    if (_objectCount == 0 || _topObject >= _objectCount) return fail(problem, kBadTrailer);
    if (_offsetTableOffset <= kHeaderSize || _offsetTableOffset > trailer) return fail(problem, kBadTrailer);
    if (_objectCount > (trailer - _offsetTableOffset) / _offsetSize) return fail(problem, kBadTrailer);
    return true;
}

bool BinaryGuard::checkOffsetTable(std::string *problem) const {
    for (uint64_t i = 0; i < _objectCount; ++i) {
        uint64_t offset = objectOffset(i);
        if (offset < kHeaderSize || offset >= _offsetTableOffset) return fail(problem, kBadOffset);
    }
    return true;
}

bool BinaryGuard::checkObjectContents(const Object &o, bool isKey, std::string *problem) const {
    const unsigned kind = o.marker >> 4;
    if (isKey && kind != 0x5 && kind != 0x6) return fail(problem, kKeyType);
    // libplist keeps a key with a NUL whole and then fails an assertion on it, and cuts an
    // ASCII string value short at the NUL: neither can be read faithfully.
    if (kind == 0x5 && std::memchr(_bytes + o.contentOffset, 0, o.count)) return fail(problem, kNulString);
    if (kind == 0x6)
        for (uint64_t i = 0; i < o.count; ++i)
            if (readUnsigned(o.contentOffset + 2 * i, 2) == 0) return fail(problem, kNulString);
    return true;
}

bool BinaryGuard::walkObjectGraph(std::string *problem) const {
    // Walk the object graph from the top object as the parser will expand it: every reference is
    // one visit, so a shared object counts once for every place it appears.
    struct Frame {
        uint64_t object;
        uint64_t next;
        uint64_t references;
        uint64_t keys; // the first `keys` references name dictionary keys
        size_t at;
    };
    std::vector<Frame> path;
    std::vector<bool> onPath(static_cast<size_t>(_objectCount), false);
    size_t visits = 0;
    uint64_t content = 0;

    auto enter = [&](uint64_t object, size_t depth, bool isKey) {
        if (depth > kPlistMaxDepth) return fail(problem, tooDeep());
        if (++visits > kPlistMaxNodes) return fail(problem, tooMany());
        Object o;
        if (!describe(object, &o, problem) || !checkObjectContents(o, isKey, problem)) return false;
        content += o.contentSize;
        if (content > kPlistMaxContentSize) return fail(problem, tooLarge());
        if (o.references > 0) {
            if (onPath[object]) return fail(problem, kCycle);
            onPath[object] = true;
            path.push_back({object, 0, o.references, (o.marker >> 4) == 0xD ? o.count : 0, o.contentOffset});
        }
        return true;
    };

    if (!enter(_topObject, 1, false)) return false;
    while (!path.empty()) {
        Frame &frame = path.back();
        if (frame.next == frame.references) {
            onPath[frame.object] = false;
            path.pop_back();
            continue;
        }
        uint64_t child = readUnsigned(frame.at + frame.next * _referenceSize, _referenceSize);
        const bool isKey = frame.next < frame.keys;
        ++frame.next;
        if (child >= _objectCount) return fail(problem, kBadReference);
        if (!enter(child, path.size() + 1, isKey)) return false;
    }
    return true;
}

uint64_t BinaryGuard::containerCount(uint64_t object) const {
    Object o;
    if (!describe(object, &o, nullptr)) return 0;
    return o.references == 0 ? 0 : o.count;
}

uint64_t BinaryGuard::reference(uint64_t object, uint64_t index) const {
    Object o;
    if (!describe(object, &o, nullptr) || index >= o.references) return _objectCount;
    return readUnsigned(o.contentOffset + index * _referenceSize, _referenceSize);
}

bool BinaryGuard::isDate(uint64_t object) const {
    return object < _objectCount && _bytes[objectOffset(object)] == 0x33;
}

double BinaryGuard::dateValue(uint64_t object) const {
    uint64_t bits = readUnsigned(static_cast<size_t>(objectOffset(object)) + 1, 8);
    double seconds;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

constexpr size_t kLinearKeySearchLimit = 16;

// Turns a libplist tree into a PlistValue without recursion. For binary input the guard maps each
// node to the object it came from, so that dates are read exactly: libplist truncates them to
// microseconds and loses the sign of a fraction between -1 and 0.
class Converter {
  public:
    explicit Converter(const BinaryGuard *guard) : _guard(guard) {}

    bool run(plist_t root, PlistValue *out, std::string *problem) {
        _pending.push_back({root, out, _guard ? _guard->topObject() : 0, 1});
        while (!_pending.empty()) {
            Item item = _pending.back();
            _pending.pop_back();
            if (!convert(item, problem)) return false;
        }
        return true;
    }

  private:
    struct Item {
        plist_t node;
        PlistValue *dest;
        uint64_t object; // index in the binary object table
        size_t depth;
    };

    bool count(std::string *problem) {
        if (++_nodes > kPlistMaxNodes) return fail(problem, tooMany());
        return true;
    }
    bool addContent(size_t bytes, std::string *problem) {
        _content += bytes;
        if (_content > kPlistMaxContentSize) return fail(problem, tooLarge());
        return true;
    }
    // A container's size must match what the guard checked.
    bool sameCount(const Item &item, uint64_t n) const {
        return !_guard || _guard->containerCount(item.object) == n;
    }

    bool convert(const Item &item, std::string *problem) {
        if (!item.node) return fail(problem, kMalformed);
        if (item.depth > kPlistMaxDepth) return fail(problem, tooDeep());
        if (!count(problem)) return false;
        switch (plist_get_node_type(item.node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(item.node, &v);
            *item.dest = PlistValue(v != 0);
            return true;
        }
        case PLIST_UINT: {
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
            std::string_view s(text ? text : "", text ? length : 0);
            if (!checkString(s, problem) || !addContent(s.size(), problem)) return false;
            *item.dest = PlistValue(std::string(s));
            return true;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char *bytes = plist_get_data_ptr(item.node, &length);
            if (!bytes) length = 0;
            if (!addContent(length, problem)) return false;
            const auto *b = reinterpret_cast<const uint8_t *>(bytes);
            *item.dest = PlistValue(PlistData(b, b + length));
            return true;
        }
        case PLIST_DATE: {
            double seconds;
            if (_guard && _guard->isDate(item.object)) {
                seconds = _guard->dateValue(item.object);
            } else {
                int32_t whole = 0, micros = 0;
                plist_get_date_val(item.node, &whole, &micros);
                seconds = static_cast<double>(whole) + static_cast<double>(micros) / 1e6;
            }
            *item.dest = PlistValue(PlistDate{roundToMicroseconds(seconds)});
            return true;
        }
        case PLIST_ARRAY:
            return convertArray(item, problem);
        case PLIST_DICT:
            return convertDictionary(item, problem);
        case PLIST_UID:
            return fail(problem, kUID);
        default:
            return fail(problem, kMalformed);
        }
    }

    bool convertArray(const Item &item, std::string *problem) {
        uint32_t n = plist_array_get_size(item.node);
        if (!sameCount(item, n)) return fail(problem, kMalformed);
        *item.dest = PlistValue(PlistArray(n));
        PlistArray &array = *item.dest->asArray();
        // An iterator, not plist_array_get_item: for arrays read from binary input that walks the
        // elements from the start every time, which makes a large array take minutes.
        plist_array_iter iter = nullptr;
        plist_array_new_iter(item.node, &iter);
        uint32_t seen = 0;
        for (; iter && seen < n; ++seen) {
            plist_t child = nullptr;
            plist_array_next_item(item.node, iter, &child);
            if (!child) break;
            uint64_t object = _guard ? _guard->reference(item.object, seen) : 0;
            _pending.push_back({child, &array[seen], object, item.depth + 1});
        }
        std::free(iter);
        if (seen != n) return fail(problem, kMalformed);
        return true;
    }

    bool convertDictionary(const Item &item, std::string *problem) {
        struct Source {
            plist_t node;
            uint64_t object;
        };
        uint32_t n = plist_dict_get_size(item.node);
        if (!sameCount(item, n)) return fail(problem, kMalformed);

        std::vector<PlistDictionary::Entry> entries;
        std::vector<Source> sources;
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
                std::free(key);
                break;
            }
            std::string name(key);
            std::free(key);
            if (!checkString(name, problem) || !addContent(name.size(), problem) || !count(problem)) {
                ok = false;
                break;
            }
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
                slot = slots.emplace(name, entries.size()).first->second;
            }
            if (slot == entries.size()) {
                entries.emplace_back(std::move(name), PlistValue());
                sources.push_back({child, object});
            } else {
                sources[slot] = {child, object};
            }
        }
        std::free(iter);
        if (!ok) return false;
        if (seen != n) return fail(problem, kMalformed);

        *item.dest = PlistValue(PlistDictionary(std::move(entries)));
        size_t i = 0;
        for (auto &entry : *item.dest->asDictionary()) {
            _pending.push_back({sources[i].node, &entry.second, sources[i].object, item.depth + 1});
            ++i;
        }
        return true;
    }

    const BinaryGuard *_guard;
    std::vector<Item> _pending;
    size_t _nodes = 0;
    uint64_t _content = 0;
};

} // namespace

bool readBinary(const uint8_t *bytes, size_t length, PlistValue *out, std::string *problem) {
    BinaryGuard guard;
    if (!guard.checkBinary(bytes, length, problem)) return false;
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(bytes), static_cast<uint32_t>(length), &root);
    if (!root) return fail(problem, kMalformed);
    const bool ok = Converter(&guard).run(root, out, problem);
    plist_free(root);
    return ok;
}

} // namespace orl::fuzzref
