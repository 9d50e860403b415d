/*
 * Checks XML property-list text in one forward pass, without building a tree, so that it can go to
 * a recursive parser afterwards. checkXML makes a scanner for a single call. Its loop stops at
 * each '<', lets a helper find where that construct ends, and goes on from there. Between
 * constructs it carries the cursor, a count of elements and a stack of open element names, whose
 * size is the current depth. The first fault ends the scan with a description; the texts for
 * exceeded limits are built here too.
 */
#include "plist/PlistGuard.h"

#include <orl/PropertyList.h>

#include <cstring>
#include <fmt/format.h>
#include <string_view>
#include <vector>

namespace orl {

namespace {

constexpr const char *kMalformed = "malformed property list";

// Lets a check store its description and return false in one statement; with a null `problem` the
// text is dropped.
bool fail(std::string *problem, std::string text) {
    if (problem) *problem = std::move(text);
    return false;
}

// ---- XML ----

bool isSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Bytes from 0x80 up count as name characters undecoded, so a multi-byte UTF-8 letter does not end
// a name halfway.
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

// Borrows the text: the names it keeps are views into it, so the bytes must outlive the scanner.
// An object is good for one run, since a failed run leaves names in `_open`.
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
            // The order of the cases matters: "<!--" and "<![CDATA[" also begin with "<!", so
            // testing that first would send them to declaration().
            if (at(i, "<!--")) {
                if (!comment(i, &next)) return fail(problem, kMalformed);
            } else if (at(i, "<![CDATA[")) {
                // CDATA may stand only directly inside a text element. The cursor then jumps
                // behind the first "]]>", so a '<' in the section is not taken for markup.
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
                // Accepted only while no element is open, that is before the top element or after
                // it has closed.
                if (!_open.empty() || !declaration(i, &next)) return fail(problem, kMalformed);
            } else if (at(i, "</")) {
                std::string_view name;
                // The emptiness test must precede back(), which needs an element. For
                // "<dict></array>" the top of the stack is "dict", so the names differ and the
                // input is refused.
                if (!endTag(i, &name, &next) || _open.empty() || _open.back() != name)
                    return fail(problem, kMalformed);
                _open.pop_back();
            } else {
                std::string_view name;
                bool empty = false;
                if (!startTag(i, &name, &empty, &next)) return fail(problem, kMalformed);
                if (!_open.empty() && isTextElement(_open.back())) return fail(problem, kMalformed);
                // The depth is tested with this element included and before it is pushed, so an
                // empty element counts as a level as well. In "<plist><array><true/>" the depths
                // tested are 1, 2 and 3.
                if (_open.size() + 1 > kPlistMaxDepth + 1) return fail(problem, PlistGuard::tooDeep());
                if (name != "plist" && ++elements > kPlistMaxNodes)
                    return fail(problem, PlistGuard::tooMany());
                // An empty element gets no closing tag; pushed, it would make the next closing tag
                // mismatch.
                if (!empty) _open.push_back(name);
            }
            i = next;
        }
        if (!_open.empty()) return fail(problem, kMalformed);
        return true;
    }

  private:
    static constexpr size_t npos = std::string_view::npos;

    // Needs i <= _n, as the unsigned difference would wrap otherwise.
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
    // Returns the offset behind the name, or `i` itself when no name starts there; callers detect
    // a missing name by that equality.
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
        // Refuses "<!--> -->", which a lenient reader could close at the first '>' and so see
        // different markup after it.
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
                // `j` is both the start, passed by value, and the result, so it ends up behind the
                // closing quote.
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
        // `j` marks the end of the last piece read and `k` the next character that is not space.
        // After a value `j` sits behind its quote, so in a="1"b="2" both are equal at b and the
        // tag is refused.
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
    // Elements opened and not yet closed, innermost last.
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

// Leaves the version digits out of the test, so "bplist" followed by other digits still counts as
// binary. Null or fewer than 6 bytes give false before anything is read.
bool PlistGuard::isBinary(const uint8_t *bytes, size_t length) {
    return bytes && length >= 6 && std::memcmp(bytes, "bplist", 6) == 0;
}

// The scanner does not test the pointer, so null has to be refused beforehand, as parse() does.
bool PlistGuard::checkXML(const uint8_t *bytes, size_t length, std::string *problem) {
    return XMLScanner(bytes, length).run(problem);
}

} // namespace orl
