// ORLContainerActionMkdir:
// Makes sure a folder exists at the path specification, with its missing parents. Links on the way to
// it are followed; a link at the path itself is not: inside the data directory it is removed (and
// any other non-folder archived) and a folder made in its place, outside it is left alone.
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionMkdir : public ORLContainerAction {
  public:
    // An action with the path specification as given.
    static std::shared_ptr<const ORLContainerActionMkdir> initWithPath(const std::string &path);
    std::string description() const override;
    // False with the evaluator's error or with makedir's error (for the parent or the path).
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The path specification it acts on, as given.
    const std::string &pathSpec() const { return _pathSpec; }

  private:
    explicit ORLContainerActionMkdir(std::string path) : _pathSpec(std::move(path)) {}

    const std::string _pathSpec;
};
