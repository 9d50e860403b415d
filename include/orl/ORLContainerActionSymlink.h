// ORLContainerActionSymlink:
// Makes a symbolic link at the link specification (mapped into the container unless it
// names "${realhome}") to the target (never mapped). On the home volume the link's content is the
// target relative to the link's folder, on a persona volume the absolute target. A link that
// already has that content is left alone; anything else at the link's place is archived first.
//
// Made by ORLContainerAction's factory or by actionWithName; see ORLContainerAction.h for the
// conventions every path action follows (evaluation, mapping into the container, parent folder,
// tolerance of missing items, archiving, containment) and for thread-safety (immutable).
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionSymlink : public ORLContainerAction {
  public:
    // An action that makes a link at `linkPath` leading to `targetPath` (target first).
    static std::shared_ptr<const ORLContainerActionSymlink> initWithTargetPath(const std::string &targetPath,
                                                                               const std::string &linkPath);
    std::string description() const override;
    // False with the evaluator's error, with makedir's error for the link's folder, with the
    // archive's error when what stands at the link's place cannot be archived (nothing is made),
    // and with the file manager's error when the link cannot be created (what stood there may
    // already be archived). A link with the wanted content already there: true, nothing changed.
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The link's and its target's path specifications, as given.
    const std::string &linkSpec() const { return _linkSpec; }
    const std::string &destSpec() const { return _destSpec; }

  private:
    ORLContainerActionSymlink(std::string link, std::string target)
        : _linkSpec(std::move(link)), _destSpec(std::move(target)) {}

    const std::string _linkSpec;
    const std::string _destSpec;
};
