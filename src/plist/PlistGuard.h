// PlistGuard: checks XML property-list input before libplist parses it, tells the two forms
// apart, and holds the descriptions of the limits that the readers and the writer share.
//
// libplist 2.2 recurses once for every level of nesting (and overflows the stack on deep input).
// The guard rejects XML nested deeper than the reader's limit or too ambiguous to tell how deep
// it is. Binary input never reaches libplist: BinaryPlistReader reads it and makes its own checks.
//
// Internal to PropertyList. Thread-safety: reentrant.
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

    // Descriptions of the limits, shared with the reader and the writer.
    static std::string tooDeep();
    static std::string tooMany();
    static std::string tooLarge();
    static constexpr const char *kNulString = "property list contains a string with a NUL character";
};

} // namespace orl
