#include "plist/PlistGuard.h"

#include <orl/PropertyList.h>

#include <cstring>
#include <fmt/format.h>
#include <string_view>
#include <vector>

namespace orl {

namespace {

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

// ---- XML ----

bool isSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isNameStart(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool isNameChar(uint8_t c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Elements whose content is text: no element may start inside them.
bool isTextElement(std::string_view name) {
    return name == "string" || name == "key" || name == "data" || name == "date" || name == "integer" ||
           name == "real" || name == "true" || name == "false";
}

class XMLScanner {
  public:
    XMLScanner(const uint8_t *bytes, size_t length) : _b(bytes), _n(length) {}

    // One pass over the text with a case for each kind of markup (comment, declaration, closing
    // and opening tag); kept as one loop so that every case advances the same cursor. Its
    // cognitive complexity (about 51) comes from those cases, not from nesting.
    // NOLINTNEXTLINE(readability-function-cognitive-complexity)
    bool run(std::string *problem) {
        if (std::memchr(_b, 0, _n)) return fail(problem, kMalformed);
        size_t elements = 0;
        size_t i = 0;
        while (i < _n) {
            if (_b[i] != '<') {
                ++i;
                continue;
            }
            size_t next = 0;
            if (at(i, "<!--")) {
                if (!comment(i, &next)) return fail(problem, kMalformed);
            } else if (at(i, "<![CDATA[")) {
                if (_open.empty() || !isTextElement(_open.back())) return fail(problem, kMalformed);
                size_t end = find(i + 9, "]]>");
                if (end == npos) return fail(problem, kMalformed);
                next = end + 3;
            } else if (at(i, "<?")) {
                size_t end = find(i + 2, "?>");
                if (end == npos || contains(i + 2, end, '<') || contains(i + 2, end, '>'))
                    return fail(problem, kMalformed);
                next = end + 2;
            } else if (at(i, "<!")) {
                if (!_open.empty() || !declaration(i, &next)) return fail(problem, kMalformed);
            } else if (at(i, "</")) {
                std::string_view name;
                if (!endTag(i, &name, &next) || _open.empty() || _open.back() != name)
                    return fail(problem, kMalformed);
                _open.pop_back();
            } else {
                std::string_view name;
                bool empty = false;
                if (!startTag(i, &name, &empty, &next)) return fail(problem, kMalformed);
                if (!_open.empty() && isTextElement(_open.back())) return fail(problem, kMalformed);
                if (_open.size() + 1 > kPlistMaxDepth + 1) return fail(problem, PlistGuard::tooDeep());
                if (name != "plist" && ++elements > kPlistMaxNodes)
                    return fail(problem, PlistGuard::tooMany());
                if (!empty) _open.push_back(name);
            }
            i = next;
        }
        if (!_open.empty()) return fail(problem, kMalformed);
        return true;
    }

  private:
    static constexpr size_t npos = std::string_view::npos;

    bool at(size_t i, std::string_view literal) const {
        return _n - i >= literal.size() && std::memcmp(_b + i, literal.data(), literal.size()) == 0;
    }
    size_t find(size_t from, std::string_view literal) const {
        std::string_view all(reinterpret_cast<const char *>(_b), _n);
        return from > _n ? npos : all.find(literal, from);
    }
    bool contains(size_t from, size_t to, char c) const {
        return to > from && std::memchr(_b + from, c, to - from) != nullptr;
    }
    size_t name(size_t i) const {
        if (i >= _n || !isNameStart(_b[i])) return i;
        while (i < _n && isNameChar(_b[i]))
            ++i;
        return i;
    }
    size_t skipSpace(size_t i) const {
        while (i < _n && isSpace(_b[i]))
            ++i;
        return i;
    }
    // A quoted value starting at i; it may hold neither markup characters nor the other quote, so
    // that every reading of it ends in the same place.
    bool quoted(size_t i, size_t *next) const {
        if (i >= _n || (_b[i] != '"' && _b[i] != '\'')) return false;
        uint8_t quote = _b[i];
        for (size_t j = i + 1; j < _n; ++j) {
            uint8_t c = _b[j];
            if (c == quote) {
                *next = j + 1;
                return true;
            }
            if (c == '<' || c == '>' || c == '"' || c == '\'') return false;
        }
        return false;
    }

    // "<!--" text "-->", where the text neither starts with '>' or '-' nor holds "--".
    bool comment(size_t i, size_t *next) const {
        size_t start = i + 4;
        size_t end = find(start, "-->");
        if (end == npos) return false;
        if (end > start && (_b[start] == '>' || _b[start] == '-')) return false;
        std::string_view text(reinterpret_cast<const char *>(_b) + start, end - start);
        if (text.find("--") != npos) return false;
        *next = end + 3;
        return true;
    }

    // "<!" words and quoted values ">", without an internal subset.
    bool declaration(size_t i, size_t *next) const {
        size_t j = i + 2;
        while (j < _n) {
            uint8_t c = _b[j];
            if (c == '>') {
                *next = j + 1;
                return true;
            }
            if (c == '<' || c == '[') return false;
            if (c == '"' || c == '\'') {
                if (!quoted(j, &j)) return false;
                continue;
            }
            ++j;
        }
        return false;
    }

    // "</" name space* ">"
    bool endTag(size_t i, std::string_view *tagName, size_t *next) const {
        size_t start = i + 2;
        size_t end = name(start);
        if (end == start) return false;
        size_t j = skipSpace(end);
        if (j >= _n || _b[j] != '>') return false;
        *tagName = std::string_view(reinterpret_cast<const char *>(_b) + start, end - start);
        *next = j + 1;
        return true;
    }

    // "<" name (space+ name space* "=" space* quoted)* space* ("/")? ">"
    bool startTag(size_t i, std::string_view *tagName, bool *empty, size_t *next) const {
        size_t start = i + 1;
        size_t end = name(start);
        if (end == start) return false;
        *tagName = std::string_view(reinterpret_cast<const char *>(_b) + start, end - start);
        size_t j = end;
        for (;;) {
            size_t k = skipSpace(j);
            if (k >= _n) return false;
            if (_b[k] == '>') {
                *empty = false;
                *next = k + 1;
                return true;
            }
            if (_b[k] == '/') {
                if (k + 1 >= _n || _b[k + 1] != '>') return false;
                *empty = true;
                *next = k + 2;
                return true;
            }
            if (k == j) return false; // an attribute must follow white space
            size_t attrEnd = name(k);
            if (attrEnd == k) return false;
            k = skipSpace(attrEnd);
            if (k >= _n || _b[k] != '=') return false;
            k = skipSpace(k + 1);
            if (!quoted(k, &j)) return false;
        }
    }

    const uint8_t *_b;
    size_t _n;
    std::vector<std::string_view> _open;
};

} // namespace

std::string PlistGuard::tooDeep() {
    return fmt::format("property list nested deeper than {} levels", kPlistMaxDepth);
}

std::string PlistGuard::tooMany() {
    return fmt::format("property list has more than {} objects", kPlistMaxNodes);
}

std::string PlistGuard::tooLarge() {
    return fmt::format("property list has more than {} bytes of strings and data", kPlistMaxContentSize);
}

bool PlistGuard::isBinary(const uint8_t *bytes, size_t length) {
    return bytes && length >= 6 && std::memcmp(bytes, "bplist", 6) == 0;
}

bool PlistGuard::checkXML(const uint8_t *bytes, size_t length, std::string *problem) {
    return XMLScanner(bytes, length).run(problem);
}

// ---- binary ----

uint64_t PlistGuard::readUnsigned(size_t offset, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | _bytes[offset + i];
    return v;
}

uint64_t PlistGuard::objectOffset(uint64_t object) const {
    return readUnsigned(static_cast<size_t>(_offsetTableOffset + object * _offsetSize), _offsetSize);
}

// One switch over the object markers of the binary format, each case a few lines of bounds
// arithmetic: splitting it would scatter the format's table over several functions. Its
// cognitive complexity (about 47) is that of the table, not of nested logic.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool PlistGuard::describe(uint64_t object, Object *out, std::string *problem) const {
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

bool PlistGuard::checkBinary(const uint8_t *bytes, size_t length, std::string *problem) {
    _bytes = bytes;
    _length = length;
    return checkHeaderAndTrailer(problem) && checkOffsetTable(problem) && walkObjectGraph(problem);
}

bool PlistGuard::checkHeaderAndTrailer(std::string *problem) {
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

bool PlistGuard::checkOffsetTable(std::string *problem) const {
    for (uint64_t i = 0; i < _objectCount; ++i) {
        uint64_t offset = objectOffset(i);
        if (offset < kHeaderSize || offset >= _offsetTableOffset) return fail(problem, kBadOffset);
    }
    return true;
}

bool PlistGuard::checkObjectContents(const Object &o, bool isKey, std::string *problem) const {
    const unsigned kind = o.marker >> 4;
    if (isKey && kind != 0x5 && kind != 0x6) return fail(problem, kKeyType);
    // libplist keeps a key with a NUL whole and then fails an assertion on it, and cuts an
    // ASCII string value short at the NUL: neither can be read faithfully.
    if (kind == 0x5 && std::memchr(_bytes + o.contentOffset, 0, o.count))
        return fail(problem, PlistGuard::kNulString);
    if (kind == 0x6)
        for (uint64_t i = 0; i < o.count; ++i)
            if (readUnsigned(o.contentOffset + 2 * i, 2) == 0) return fail(problem, PlistGuard::kNulString);
    return true;
}

bool PlistGuard::walkObjectGraph(std::string *problem) const {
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
        if (depth > kPlistMaxDepth) return fail(problem, PlistGuard::tooDeep());
        if (++visits > kPlistMaxNodes) return fail(problem, PlistGuard::tooMany());
        Object o;
        if (!describe(object, &o, problem) || !checkObjectContents(o, isKey, problem)) return false;
        content += o.contentSize;
        if (content > kPlistMaxContentSize) return fail(problem, PlistGuard::tooLarge());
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

uint64_t PlistGuard::containerCount(uint64_t object) const {
    Object o;
    if (!describe(object, &o, nullptr)) return 0;
    return o.references == 0 ? 0 : o.count;
}

uint64_t PlistGuard::reference(uint64_t object, uint64_t index) const {
    Object o;
    if (!describe(object, &o, nullptr) || index >= o.references) return _objectCount;
    return readUnsigned(o.contentOffset + index * _referenceSize, _referenceSize);
}

bool PlistGuard::isDate(uint64_t object) const {
    return object < _objectCount && _bytes[objectOffset(object)] == 0x33;
}

double PlistGuard::dateValue(uint64_t object) const {
    uint64_t bits = readUnsigned(static_cast<size_t>(objectOffset(object)) + 1, 8);
    double seconds;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

} // namespace orl
