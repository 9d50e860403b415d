// ORLContainerActionCopy:
// Copies the item at the source specification to the destination (links inside the source are
// copied as links, never followed), archiving what stands at the destination first. The
// destination is mapped into the container unless it names "${realhome}"; the source never is.
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionCopy : public ORLContainerAction {
  public:
    // An action with the two specifications as given.
    static std::shared_ptr<const ORLContainerActionCopy>
    initWithSourcePath(const std::string &sourcePath, const std::string &destinationPath);
    std::string description() const override;
    // As the move action, without the source-link test: a missing source still lets an existing
    // destination be archived, then the copy's not-found error is tolerated. A failed copy is
    // logged ("failed to copy <source> to <destination>: <reason>") and tolerated.
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The source's and the destination's path specifications, as given.
    const std::string &sourceSpec() const { return _sourceSpec; }
    const std::string &destSpec() const { return _destSpec; }

  private:
    ORLContainerActionCopy(std::string source, std::string destination)
        : _sourceSpec(std::move(source)), _destSpec(std::move(destination)) {}

    const std::string _sourceSpec;
    const std::string _destSpec;
};
