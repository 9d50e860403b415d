// ORLContainerActionStopBackupExclude:
// Takes the backup exclusion off the item at the path specification again (clears the nodump flag and
// removes user.xdg.robots.backup), best effort like ORLContainerActionBackupExclude.
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionStopBackupExclude : public ORLContainerAction {
  public:
    // An action with the path specification as given.
    static std::shared_ptr<const ORLContainerActionStopBackupExclude> initWithPath(const std::string &path);
    std::string description() const override;
    // As ORLContainerActionBackupExclude.
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The path specification it acts on, as given.
    const std::string &pathSpec() const { return _pathSpec; }

  private:
    explicit ORLContainerActionStopBackupExclude(std::string path) : _pathSpec(std::move(path)) {}

    const std::string _pathSpec;
};
