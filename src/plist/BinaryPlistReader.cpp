#include "plist/BinaryPlistReader.h"

#include "plist/PlistGuard.h"
#include "plist/PlistRules.h"

#include <orl/UTF8.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orl {

namespace {

using namespace plistrules;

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

constexpr size_t kHeaderSize = 8, kTrailerSize = 32;

// Dictionaries of at most this many keys find repeated keys by a linear search, not a hash map.
constexpr size_t kLinearKeySearchLimit = 16;

// Object markers (high nibble).
enum Kind : unsigned {
    kMarkerSimple = 0x0,
    kMarkerInteger = 0x1,
    kMarkerReal = 0x2,
    kMarkerDate = 0x3,
    kMarkerData = 0x4,
    kMarkerASCII = 0x5,
    kMarkerUTF16 = 0x6,
    kMarkerUID = 0x8,
    kMarkerArray = 0xA,
    kMarkerSet = 0xC,
    kMarkerDictionary = 0xD,
};

// Set membership for object numbers: inline for small files, on the heap for large ones.
class ObjectSet {
  public:
    explicit ObjectSet(uint64_t count) {
        if (count > kInlineBits) _large.assign(static_cast<size_t>(count), false);
    }
    bool test(uint64_t i) const {
        return _large.empty() ? (_small[i / 64] >> (i % 64)) & 1 : _large[static_cast<size_t>(i)];
    }
    void set(uint64_t i, bool on) {
        if (!_large.empty()) {
            _large[static_cast<size_t>(i)] = on;
        } else if (on) {
            _small[i / 64] |= uint64_t(1) << (i % 64);
        } else {
            _small[i / 64] &= ~(uint64_t(1) << (i % 64));
        }
    }

  private:
    static constexpr uint64_t kInlineBits = 1024;
    std::array<uint64_t, kInlineBits / 64> _small{};
    std::vector<bool> _large;
};

class Reader {
  public:
    Reader(const uint8_t *bytes, size_t length) : _b(bytes), _n(length) {}

    bool run(PlistValue *out, std::string *problem) {
        if (!checkHeaderAndTrailer(problem) || !checkOffsetTable(problem)) return false;
        ObjectSet onPath(_objectCount);
        _onPath = &onPath;
        if (!enter(_topObject, 1, out, problem)) return false;
        while (!_frames.empty()) {
            Frame &frame = _frames.back();
            if (frame.next == frame.end) {
                onPath.set(frame.object, false);
                if (frame.slots != kNoSlots) _slots.resize(frame.slots);
                _frames.pop_back();
                continue;
            }
            const uint64_t index = frame.next++;
            const uint64_t child = readUnsigned(frame.at + index * _referenceSize, _referenceSize);
            if (child >= _objectCount) return fail(problem, kBadReference);
            PlistValue *dest = destination(frame, index);
            if (!enter(child, _frames.size() + 1, dest, problem)) return false;
        }
        if (_malformedValue) return fail(problem, kMalformed);
        if (!_valueProblem.empty()) return fail(problem, std::move(_valueProblem));
        return true;
    }

  private:
    struct Object {
        uint8_t marker = 0;
        uint64_t count = 0;       // elements, entries, or content units of strings and data
        uint64_t references = 0;  // object references that follow (2 per dictionary entry)
        size_t contentOffset = 0; // first byte after the marker and any length
        uint64_t contentSize = 0; // bytes of string or data contents (UTF-16 strings: units)
        unsigned kind() const { return marker >> 4; }
        unsigned low() const { return marker & 0x0f; }
    };

    static constexpr size_t kNoSlots = ~size_t(0);

    // A container whose references are being walked. Children are written through `elements`
    // (arrays) or `entries` (dictionaries); both are null when the container is not built.
    struct Frame {
        uint64_t object;
        size_t at;     // offset of the first reference
        uint64_t next; // next reference to follow
        uint64_t end;  // references in all
        uint64_t keys; // dictionaries: entries; the values' references follow the keys'
        PlistValue *elements;
        PlistDictionary::Entry *entries;
        // Dictionaries with repeated keys: start in _slots of the entry index of each key,
        // followed by the last key index of each entry; kNoSlots when every key is its own entry.
        size_t slots;
    };

    // Small stack of frames without a heap allocation for shallow input.
    class Frames {
      public:
        bool empty() const { return _size == 0; }
        size_t size() const { return _size; }
        Frame &back() { return _size <= kInline ? _inline[_size - 1] : _spill[_size - 1 - kInline]; }
        void push_back(const Frame &f) {
            if (_size < kInline)
                _inline[_size] = f;
            else
                _spill.push_back(f);
            ++_size;
        }
        void pop_back() {
            if (_size > kInline) _spill.pop_back();
            --_size;
        }

      private:
        static constexpr size_t kInline = 16;
        std::array<Frame, kInline> _inline;
        std::vector<Frame> _spill;
        size_t _size = 0;
    };

    static bool fail(std::string *problem, std::string text) {
        *problem = std::move(text);
        return false;
    }

    uint64_t readUnsigned(size_t offset, unsigned width) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v = (v << 8) | _b[offset + i];
        return v;
    }
    uint64_t objectOffset(uint64_t object) const {
        return readUnsigned(static_cast<size_t>(_offsetTableOffset + object * _offsetSize), _offsetSize);
    }

    bool checkHeaderAndTrailer(std::string *problem) {
        if (_n < kHeaderSize + 1 + 1 + kTrailerSize) return fail(problem, kTruncated);
        if (std::memcmp(_b, "bplist00", kHeaderSize) != 0) return fail(problem, kBadVersion);
        const size_t trailer = _n - kTrailerSize;
        _offsetSize = _b[trailer + 6];
        _referenceSize = _b[trailer + 7];
        _objectCount = readUnsigned(trailer + 8, 8);
        _topObject = readUnsigned(trailer + 16, 8);
        _offsetTableOffset = readUnsigned(trailer + 24, 8);
        if (_offsetSize < 1 || _offsetSize > 8 || _referenceSize < 1 || _referenceSize > 8)
            return fail(problem, kBadTrailer);
        if (_objectCount == 0 || _topObject >= _objectCount) return fail(problem, kBadTrailer);
        if (_offsetTableOffset <= kHeaderSize || _offsetTableOffset > trailer)
            return fail(problem, kBadTrailer);
        if (_objectCount > (trailer - _offsetTableOffset) / _offsetSize) return fail(problem, kBadTrailer);
        return true;
    }

    bool checkOffsetTable(std::string *problem) const {
        for (uint64_t i = 0; i < _objectCount; ++i) {
            const uint64_t offset = objectOffset(i);
            if (offset < kHeaderSize || offset >= _offsetTableOffset) return fail(problem, kBadOffset);
        }
        return true;
    }

    // One switch over the object markers of the format, each case a few lines of bounds
    // arithmetic: the format's table in one place.
    // NOLINTNEXTLINE(readability-function-cognitive-complexity)
    bool describe(uint64_t object, Object *out, std::string *problem) const {
        // Objects lie between the header and the offset table; every offset was checked to be there.
        const uint64_t limit = _offsetTableOffset;
        size_t pos = static_cast<size_t>(objectOffset(object));
        const uint8_t marker = _b[pos++];
        const unsigned kind = marker >> 4, low = marker & 0x0f;
        auto fits = [&](uint64_t size) { return size <= limit - pos; };

        Object o;
        o.marker = marker;
        o.contentOffset = pos;
        switch (kind) {
        case kMarkerSimple: // false, true
            if (low != 0x8 && low != 0x9) return fail(problem, kUnknownObject);
            break;
        case kMarkerInteger: // 2^low bytes
            if (low > 4) return fail(problem, kUnknownObject);
            if (!fits(uint64_t(1) << low)) return fail(problem, kOverrun);
            break;
        case kMarkerReal: // 4 or 8 bytes
            if (low != 2 && low != 3) return fail(problem, kUnknownObject);
            if (!fits(uint64_t(1) << low)) return fail(problem, kOverrun);
            break;
        case kMarkerDate:
            if (low != 3) return fail(problem, kUnknownObject);
            if (!fits(8)) return fail(problem, kOverrun);
            break;
        case kMarkerUID: // low + 1 bytes
            if (!fits(low + 1)) return fail(problem, kOverrun);
            break;
        case kMarkerData:
        case kMarkerASCII:
        case kMarkerUTF16:
        case kMarkerArray:
        case kMarkerSet:
        case kMarkerDictionary: {
            uint64_t count = low;
            if (low == 0x0f) {
                if (!fits(1)) return fail(problem, kOverrun);
                const uint8_t lengthMarker = _b[pos++];
                if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0f) > 3) return fail(problem, kBadLength);
                const unsigned width = 1u << (lengthMarker & 0x0f);
                if (!fits(width)) return fail(problem, kOverrun);
                count = readUnsigned(pos, width);
                pos += width;
            }
            // Every unit takes at least one byte, so a count beyond the limit cannot fit; checking
            // it first keeps the products below from overflowing.
            if (count > limit) return fail(problem, kOverrun);
            uint64_t size = count;
            if (kind == kMarkerUTF16) size = count * 2;
            if (kind == kMarkerArray || kind == kMarkerSet) size = count * _referenceSize;
            if (kind == kMarkerDictionary) size = count * 2 * _referenceSize;
            if (!fits(size)) return fail(problem, kOverrun);
            o.count = count;
            o.contentOffset = pos;
            if (kind == kMarkerArray || kind == kMarkerSet)
                o.references = count;
            else if (kind == kMarkerDictionary)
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

    // The checks every place of an object gets, in order: depth, places, the object itself, and
    // the contents counted at every place.
    bool visit(uint64_t object, size_t depth, bool isKey, Object *o, std::string *problem) {
        if (depth > kPlistMaxDepth) return fail(problem, PlistGuard::tooDeep());
        if (++_visits > kPlistMaxNodes) return fail(problem, PlistGuard::tooMany());
        if (!describe(object, o, problem)) return false;
        const unsigned kind = o->kind();
        if (isKey && kind != kMarkerASCII && kind != kMarkerUTF16) return fail(problem, kKeyType);
        if (kind == kMarkerASCII && std::memchr(_b + o->contentOffset, 0, o->count))
            return fail(problem, PlistGuard::kNulString);
        if (kind == kMarkerUTF16)
            for (uint64_t i = 0; i < o->count; ++i)
                if (readUnsigned(o->contentOffset + 2 * i, 2) == 0)
                    return fail(problem, PlistGuard::kNulString);
        _content += o->contentSize;
        if (_content > kPlistMaxContentSize) return fail(problem, PlistGuard::tooLarge());
        return true;
    }

    // A fault of the values, reported only if the structure has none. Nothing more is built.
    void valueProblem(std::string text) {
        if (_valueProblem.empty()) _valueProblem = std::move(text);
        _build = false;
    }
    // An empty UTF-16 string: malformed, which is reported before any other fault of the values.
    void malformedValue() {
        _malformedValue = true;
        _build = false;
    }
    // Counts converted contents; false (and a value problem) beyond the limit.
    bool addConverted(size_t bytes) {
        _converted += bytes;
        if (_converted <= kPlistMaxContentSize) return true;
        valueProblem(PlistGuard::tooLarge());
        return false;
    }

    // A string object as UTF-8. An ASCII string must already be valid UTF-8; false (and a value
    // problem) when it is not.
    bool stringOf(const Object &o, std::string *out) {
        const char *p = reinterpret_cast<const char *>(_b + o.contentOffset);
        if (o.kind() == kMarkerASCII) {
            out->assign(p, static_cast<size_t>(o.count));
            if (!utf8::isValid(*out)) {
                valueProblem(kBadString);
                return false;
            }
        } else {
            utf16ToUTF8(o, out);
        }
        return addConverted(out->size());
    }

    void utf16ToUTF8(const Object &o, std::string *out) const {
        out->clear();
        out->reserve(static_cast<size_t>(o.count) * 3);
        bool waiting = false;
        uint32_t pending = 0;
        for (uint64_t i = 0; i < o.count; ++i) {
            const auto unit = static_cast<uint32_t>(readUnsigned(o.contentOffset + 2 * i, 2));
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (!waiting) pending = 0x10000 + ((unit & 0x3FF) << 10);
                waiting = !waiting;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (!waiting) continue;
                waiting = false;
                const uint32_t cp = pending | (unit & 0x3FF);
                out->push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
                out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (unit >= 0x800) {
                out->push_back(static_cast<char>(0xE0 | (unit >> 12)));
                out->push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            } else if (unit >= 0x80) {
                out->push_back(static_cast<char>(0xC0 | (unit >> 6)));
                out->push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            } else {
                out->push_back(static_cast<char>(unit));
            }
        }
    }

    PlistValue *destination(const Frame &frame, uint64_t index) const {
        if (!_build) return nullptr;
        if (frame.elements) return frame.elements + index;
        if (!frame.entries) return nullptr;
        const uint64_t value = index - frame.keys;
        if (frame.slots == kNoSlots) return &frame.entries[value].second;
        const uint32_t entry = _slots[frame.slots + value];
        // Only the last value of a repeated key is kept.
        if (_slots[frame.slots + frame.keys + entry] != value) return nullptr;
        return &frame.entries[entry].second;
    }

    // One place of an object (not a key); `dest` is where its value goes, null when it is not built.
    // NOLINTNEXTLINE(readability-function-cognitive-complexity)
    bool enter(uint64_t object, size_t depth, PlistValue *dest, std::string *problem) {
        Object o;
        if (!visit(object, depth, false, &o, problem)) return false;
        if (!_build) dest = nullptr;
        const uint8_t *p = _b + o.contentOffset;
        switch (o.kind()) {
        case kMarkerSimple:
            if (dest) *dest = PlistValue(o.low() == 0x9);
            return true;
        case kMarkerInteger:
            if (dest) {
                // 16 bytes: the low 8 of them.
                const unsigned width = o.low() == 4 ? 8 : 1u << o.low();
                const size_t at = o.low() == 4 ? o.contentOffset + 8 : o.contentOffset;
                *dest = PlistValue(readUnsigned(at, width));
            }
            return true;
        case kMarkerReal:
            if (dest) {
                if (o.low() == 2) {
                    const auto bits = static_cast<uint32_t>(readUnsigned(o.contentOffset, 4));
                    float f;
                    std::memcpy(&f, &bits, sizeof f);
                    *dest = PlistValue(static_cast<double>(f));
                } else {
                    const uint64_t bits = readUnsigned(o.contentOffset, 8);
                    double d;
                    std::memcpy(&d, &bits, sizeof d);
                    *dest = PlistValue(d);
                }
            }
            return true;
        case kMarkerDate:
            if (dest) {
                const uint64_t bits = readUnsigned(o.contentOffset, 8);
                double seconds;
                std::memcpy(&seconds, &bits, sizeof seconds);
                *dest = PlistValue(PlistDate{roundToMicroseconds(seconds)});
            }
            return true;
        case kMarkerData:
            if (dest && addConverted(static_cast<size_t>(o.count)))
                *dest = PlistValue(PlistData(p, p + o.count));
            return true;
        case kMarkerASCII:
        case kMarkerUTF16: {
            if (o.kind() == kMarkerUTF16 && o.count == 0) malformedValue();
            if (!dest) return true;
            std::string text;
            if (stringOf(o, &text)) *dest = PlistValue(std::move(text));
            return true;
        }
        case kMarkerUID: {
            // Read big-endian, the last 8 bytes when there are more; one beyond 32 bits is malformed.
            const unsigned width = o.low() + 1;
            const uint64_t uid =
                readUnsigned(o.contentOffset + (width > 8 ? width - 8 : 0), width > 8 ? 8 : width);
            if (uid > UINT32_MAX)
                malformedValue();
            else if (dest)
                valueProblem(kUID);
            return true;
        }
        case kMarkerArray:
        case kMarkerSet:
            return enterArray(object, o, dest, problem);
        case kMarkerDictionary:
            return enterDictionary(object, depth, o, dest, problem);
        default:
            return fail(problem, kUnknownObject);
        }
    }

    // Marks a container on the walk's path; false on a cycle. Also stops building when the
    // container's references alone would pass the object limit: the walk must then fail.
    bool openContainer(uint64_t object, const Object &o, std::string *problem) {
        if (_onPath->test(object)) return fail(problem, kCycle);
        _onPath->set(object, true);
        if (o.references > kPlistMaxNodes - std::min<uint64_t>(_visits, kPlistMaxNodes)) _build = false;
        return true;
    }

    bool enterArray(uint64_t object, const Object &o, PlistValue *dest, std::string *problem) {
        if (o.references == 0) {
            if (dest) *dest = PlistValue(PlistArray());
            return true;
        }
        if (!openContainer(object, o, problem)) return false;
        PlistValue *elements = nullptr;
        if (dest && _build) {
            *dest = PlistValue(PlistArray(static_cast<size_t>(o.count)));
            elements = dest->asArray()->data();
        }
        _frames.push_back({object, o.contentOffset, 0, o.references, 0, elements, nullptr, kNoSlots});
        return true;
    }

    // The keys are walked here, before any value: they are strings, so they hold no references.
    // NOLINTNEXTLINE(readability-function-cognitive-complexity)
    bool enterDictionary(uint64_t object, size_t depth, const Object &o, PlistValue *dest,
                         std::string *problem) {
        if (o.references == 0) {
            if (dest) *dest = PlistValue(PlistDictionary());
            return true;
        }
        if (!openContainer(object, o, problem)) return false;
        const uint64_t n = o.count;
        std::vector<PlistDictionary::Entry> entries;
        size_t slots = kNoSlots;
        std::unordered_map<std::string_view, uint32_t> index;
        if (dest && _build) entries.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t child = readUnsigned(o.contentOffset + i * _referenceSize, _referenceSize);
            if (child >= _objectCount) return fail(problem, kBadReference);
            Object key;
            if (!visit(child, depth + 1, true, &key, problem)) return false;
            if (key.kind() == kMarkerUTF16 && key.count == 0) malformedValue();
            if (!dest || !_build) continue;
            std::string name;
            if (!stringOf(key, &name)) continue;
            // The entry this key names: a new one, or the first of an equal key.
            size_t entry = entries.size();
            if (n <= kLinearKeySearchLimit) {
                for (size_t k = 0; k < entries.size(); ++k)
                    if (entries[k].first == name) {
                        entry = k;
                        break;
                    }
            } else {
                // Views into the entries stay valid: the entries were reserved up front.
                auto found = index.find(name);
                if (found != index.end()) entry = found->second;
            }
            if (entry == entries.size()) {
                entries.emplace_back(std::move(name), PlistValue());
                if (n > kLinearKeySearchLimit)
                    index.emplace(entries.back().first, static_cast<uint32_t>(entry));
            }
            if (entry != i && slots == kNoSlots) {
                // The first repeated key: from here on every key's entry is written down.
                slots = _slots.size();
                _slots.resize(slots + 2 * n);
                for (uint64_t k = 0; k < i; ++k)
                    _slots[slots + k] = static_cast<uint32_t>(k);
            }
            if (slots != kNoSlots) _slots[slots + i] = static_cast<uint32_t>(entry);
        }
        PlistDictionary::Entry *first = nullptr;
        if (dest && _build) {
            if (slots != kNoSlots)
                for (uint64_t k = 0; k < n; ++k)
                    _slots[slots + n + _slots[slots + k]] = static_cast<uint32_t>(k);
            *dest = PlistValue(PlistDictionary(std::move(entries)));
            first = &*dest->asDictionary()->begin();
        } else if (slots != kNoSlots) {
            _slots.resize(slots);
            slots = kNoSlots;
        }
        _frames.push_back({object, o.contentOffset, n, o.references, n, nullptr, first, slots});
        return true;
    }

    const uint8_t *_b;
    size_t _n;
    unsigned _offsetSize = 0;
    unsigned _referenceSize = 0;
    uint64_t _objectCount = 0;
    uint64_t _topObject = 0;
    uint64_t _offsetTableOffset = 0;

    ObjectSet *_onPath = nullptr;
    Frames _frames;
    std::vector<uint32_t> _slots;
    size_t _visits = 0;
    uint64_t _content = 0;   // as stored: bytes, UTF-16 units
    uint64_t _converted = 0; // as read into values, in the places that are built
    bool _build = true;      // false once the input is bound to fail: nothing more is built
    bool _malformedValue = false;
    std::string _valueProblem;
};

} // namespace

bool BinaryPlistReader::read(const uint8_t *bytes, size_t length, PlistValue *out, std::string *problem) {
    if (!bytes) {
        *problem = kTruncated;
        return false;
    }
    return Reader(bytes, length).run(out, problem);
}

} // namespace orl
