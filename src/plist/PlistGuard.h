// PlistGuard: checks property-list input before libplist parses it.
//
// libplist 2.2 recurses once for every level of nesting (and overflows the stack on deep input),
// copies a shared binary object once for every reference to it, and trusts the structure of
// binary input. The guard rejects what it must not see: XML nested deeper than the reader's limit
// or too ambiguous to tell how deep it is, and binary input with a bad trailer, offsets or
// references out of range, cyclic references, too deep nesting or too large an expansion of
// shared objects. The guard of binary input then answers questions about the objects it checked,
// which the reader uses where libplist loses information (dates).
//
// Internal to PropertyList. Thread-safety: the static checks are reentrant; a guard object is
// used by one thread at a time and refers to the input it checked, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orl {

class PlistGuard {
  public:
    // Whether input is in the binary form: it starts with "bplist".
    static bool isBinary(const uint8_t *bytes, size_t length);

    // Scans XML input: markup must be well nested, elements may nest at most kPlistMaxDepth + 1
    // deep (the <plist> element around the top value adds one), and there may be at most
    // kPlistMaxNodes elements besides <plist>. Constructs whose end a parser could see in more
    // than one place (a quoted '>' inside a tag, a '<' in a declaration, "--" in a comment) and NUL
    // bytes are refused. On failure returns false and stores a description in `problem`.
    static bool checkXML(const uint8_t *bytes, size_t length, std::string *problem);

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

    // Descriptions of the limits, shared with the reader and the writer.
    static std::string tooDeep();
    static std::string tooMany();
    static std::string tooLarge();
    static constexpr const char *kNulString = "property list contains a string with a NUL character";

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

} // namespace orl
