// ORLContainerActionUnlink:
// Removes the item at the path specification after archiving it (an item of the data directory goes
// to the archive; a symbolic link is removed and its target stays). A missing item is success.
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionUnlink : public ORLContainerAction {
  public:
    // An action with the path specification as given.
    static std::shared_ptr<const ORLContainerActionUnlink> initWithPath(const std::string &path);
    std::string description() const override;
    // False with the evaluator's error, with makedir's error for the parent folder, with the
    // archive's error when the item cannot be archived (ORLContainerErrorBackupFailed for an item
    // outside the home directory, which stays), and with the file manager's error when the
    // removal fails. Not-found errors of the archive and the removal are tolerated.
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The path specification it acts on, as given.
    const std::string &pathSpec() const { return _pathSpec; }

  private:
    explicit ORLContainerActionUnlink(std::string path) : _pathSpec(std::move(path)) {}

    const std::string _pathSpec;
};
