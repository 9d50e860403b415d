// The variables of path specifications and the scanner that finds references to them.
// Library-internal; ORLMutableContainer::evaluatePathSpecification is the only caller.
//
// PathVariableTable maps each of the 32 lower-case variable names to its resolver: a stateless
// function of the container, the evaluation's file manager, the string the value is appended to
// and an error out-parameter. It returns false when the value is unavailable (the
// standard-directory resolvers leave the lookup's error in the out-parameter; the others leave
// it empty). The table is one process-wide constant.
//
// VariableReferenceScanner finds, in one pass, the references that the regular expression
// "\$\{([^}]+)\}" finds: "${", one or more bytes other than "}", then "}", left to right and not
// overlapping. "$", "{" and "}" never occur inside a multi-byte UTF-8 sequence, so scanning bytes
// gives the same ranges as matching characters, as byte offsets into the text.
//
// Thread-safety: the table is immutable and shared by every thread; a scanner is a cursor over
// one text, used by one thread.
#pragma once

#include <orl/HostError.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class HostFileManager;
class ORLMutableContainer;

namespace orl {

class PathVariableTable {
  public:
    using Resolver = bool (*)(const ORLMutableContainer &container, HostFileManager &fileManager,
                              std::string &out, ErrorRef *error);

    // The table of every variable.
    static const PathVariableTable &shared();

    // The resolver for a lower-case name, or null.
    Resolver find(std::string_view name) const;
    // Every name, sorted.
    std::vector<std::string> names() const;

  private:
    PathVariableTable() = default;
};

// One reference: the byte range of the whole "${...}" and of the name inside it.
struct VariableReference {
    size_t begin, length;
    size_t nameBegin, nameLength;
};

class VariableReferenceScanner {
  public:
    explicit VariableReferenceScanner(std::string_view text) : _text(text) {}
    // The next reference after the previous one, or false when there is none. Every byte of the
    // text is looked at a bounded number of times, whatever the text holds.
    bool next(VariableReference &out);

  private:
    std::string_view _text;
    size_t _position = 0; // where the search for the next "${" starts
    // The last search for "}": the first one at or after _closeFrom is at _close (npos: none).
    bool _closeKnown = false;
    size_t _close = 0;
    size_t _closeFrom = 0;
};

// The lower-case form of a UTF-8 string (Unicode rules, root locale), appended to `out`.
void appendLowercased(std::string &out, std::string_view text);

} // namespace orl
