// ORLContainerActionCopyContents:
// Copies each entry of the source folder into the destination folder (made when the source
// exists), archiving what stands at each entry's destination first. The destination is mapped
// into the container unless it names "${realhome}".
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionCopyContents : public ORLContainerAction {
  public:
    // An action with the two specifications as given.
    static std::shared_ptr<const ORLContainerActionCopyContents>
    initWithSourcePath(const std::string &sourcePath, const std::string &destinationPath);
    std::string description() const override;
    // As the move-contents action, with copies ("failed to copy <source> to <destination>").
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The source's and the destination's path specifications, as given.
    const std::string &sourceSpec() const { return _sourceSpec; }
    const std::string &destSpec() const { return _destSpec; }

  private:
    ORLContainerActionCopyContents(std::string source, std::string destination)
        : _sourceSpec(std::move(source)), _destSpec(std::move(destination)) {}

    const std::string _sourceSpec;
    const std::string _destSpec;
};
