// ORLContainerActionMove:
// Moves the item at the source specification to the destination, archiving what stands at the
// destination first. The destination is mapped into the container unless it names "${realhome}";
// the source never is. A source that is a symbolic link whose content begins the destination
// path, or a missing source, leaves everything but the destination's parent folder alone.
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionMove : public ORLContainerAction {
  public:
    // An action with the two specifications as given.
    static std::shared_ptr<const ORLContainerActionMove>
    initWithSourcePath(const std::string &sourcePath, const std::string &destinationPath);
    // An action that moves the item at `path` to the same place inside the container, `path`
    // taken as it is (a name found on disk), never evaluated as a path specification: absolute as it
    // is, relative from the home directory (see ORLContainerAction::actionMoveLiteralPath).
    static std::shared_ptr<const ORLContainerActionMove> initWithLiteralPath(const std::string &path);
    std::string description() const override;
    // False with the evaluator's error when a specification cannot be evaluated, with makedir's
    // error when the destination's parent folder cannot be made, and with the archive's error when
    // an item at the destination cannot be archived; with POSIX EXDEV when a link on the way of a
    // source inside the container leads out of it (nothing moved). A failed move itself is logged at error
    // level
    // ("failed to move <source> to <destination>: <reason>") and tolerated: true, with the move's
    // error left in `error`. Equal source and destination: true, nothing done.
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The source's and the destination's path specifications, as given.
    const std::string &sourceSpec() const { return _sourceSpec; }
    const std::string &destSpec() const { return _destSpec; }
    // Whether the two are literal paths rather than specifications.
    bool isLiteral() const { return _literal; }

  private:
    ORLContainerActionMove(std::string source, std::string destination, bool literal = false)
        : _sourceSpec(std::move(source)), _destSpec(std::move(destination)), _literal(literal) {}

    const std::string _sourceSpec;
    const std::string _destSpec;
    const bool _literal;
};
