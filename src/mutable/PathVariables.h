// The variables of path specifications and the pattern that finds references to them.
// Library-internal; ORLMutableContainer::evaluatePathSpecification is the only caller.
//
// PathVariableTable maps each of the 32 lower-case variable names to its resolver: a stateless
// function of the container, the evaluation's file manager and an error out-parameter that
// returns the value, or nothing when it is unavailable (the standard-directory resolvers leave
// the lookup's error there; the others leave it empty). VariableReferencePattern is the compiled
// ICU regular expression "\$\{([^}]+)\}", applied to UTF-8 text directly so that its ranges are
// byte offsets into the text.
//
// Thread-safety: both are immutable once made and may be shared between threads (each search
// makes its own matcher).
#pragma once

#include <orl/HostError.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class HostFileManager;
class ORLMutableContainer;

namespace orl {

class PathVariableTable {
  public:
    using Resolver = std::optional<std::string> (*)(const ORLMutableContainer &container,
                                                    HostFileManager &fileManager, ErrorRef *error);

    // The table of every variable.
    static std::shared_ptr<const PathVariableTable> make();

    // The resolver for a lower-case name, or null.
    Resolver find(const std::string &name) const;
    // Every name, in no particular order.
    std::vector<std::string> names() const;

  private:
    std::unordered_map<std::string, Resolver> _resolvers;
};

class VariableReferencePattern {
  public:
    // One reference: the byte range of the whole "${...}" and of the name inside it.
    struct Match {
        size_t begin, length;
        size_t nameBegin, nameLength;
    };

    // Compiles the pattern; absent with an error of kICUErrorDomain (the ICU status as code)
    // when ICU refuses it.
    static std::shared_ptr<const VariableReferencePattern> compile(ErrorRef *error);
    ~VariableReferencePattern();

    // The references in `text`, left to right and not overlapping. A failure inside ICU ends the
    // search early with the references found so far.
    std::vector<Match> findAll(std::string_view text) const;

  private:
    struct Impl;
    explicit VariableReferencePattern(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

// The domain of errors that ICU reports (the code is the UErrorCode).
extern const char *const kICUErrorDomain;

// The lower-case form of a UTF-8 string (Unicode rules, root locale).
std::string lowercased(std::string_view text);

} // namespace orl
