// ORLContainerActionBackupExclude:
// Marks the item at the path specification as excluded from backups (the nodump inode flag and the
// extended attribute user.xdg.robots.backup = "false"), best effort: the item need not exist, a
// symbolic link at the item is never followed, and a failure of the marking is ignored.
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionBackupExclude : public ORLContainerAction {
  public:
    // An action with the path specification as given.
    static std::shared_ptr<const ORLContainerActionBackupExclude> initWithPath(const std::string &path);
    std::string description() const override;
    // False only with the evaluator's error or makedir's error for the parent folder; a failed
    // marking is ignored.
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The path specification it acts on, as given.
    const std::string &pathSpec() const { return _pathSpec; }

  private:
    explicit ORLContainerActionBackupExclude(std::string path) : _pathSpec(std::move(path)) {}

    const std::string _pathSpec;
};
