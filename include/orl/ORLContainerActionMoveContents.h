// ORLContainerActionMoveContents:
// Moves each entry of the source folder into the destination folder (made when the source
// exists), archiving what stands at each entry's destination first. The emptied source folder
// stays. The destination is mapped into the container unless it names "${realhome}".
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionMoveContents : public ORLContainerAction {
  public:
    // An action with the two specifications as given.
    static std::shared_ptr<const ORLContainerActionMoveContents>
    initWithSourcePath(const std::string &sourcePath, const std::string &destinationPath);
    std::string description() const override;
    // False with the evaluator's error, with the listing's error when the source cannot be listed
    // (a missing source is success, the destination is not made; a source folder inside the
    // container whose way leads out of it through a link is POSIX EXDEV), with makedir's error for the
    // destination folder, and with the archive's error at the first entry whose destination
    // cannot be archived (the remaining entries are not visited; earlier ones stay moved). A
    // failed move of one entry is logged and tolerated; the last such error stays in `error`.
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The source's and the destination's path specifications, as given.
    const std::string &sourceSpec() const { return _sourceSpec; }
    const std::string &destSpec() const { return _destSpec; }

  private:
    ORLContainerActionMoveContents(std::string source, std::string destination)
        : _sourceSpec(std::move(source)), _destSpec(std::move(destination)) {}

    const std::string _sourceSpec;
    const std::string _destSpec;
};
