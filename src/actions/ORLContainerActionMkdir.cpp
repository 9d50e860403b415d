#include <orl/ORLContainerActionMkdir.h>
#include <orl/ORLMutableContainer.h>

#include "actions/ActionSupport.h"
#include "fs/ContainerRun.h"
#include "mutable/Makedir.h"

#include <fmt/format.h>

std::shared_ptr<const ORLContainerActionMkdir>
ORLContainerActionMkdir::initWithPath(const std::string &path) {
    return std::shared_ptr<const ORLContainerActionMkdir>(new ORLContainerActionMkdir(path));
}

std::string ORLContainerActionMkdir::description() const {
    return fmt::format("mkdir \"{}\"", _pathSpec);
}

std::string ORLContainerActionMkdir::className() const {
    return "ORLContainerActionMkdir";
}

bool ORLContainerActionMkdir::performWithContainer(ORLMutableContainer &container,
                                                   HostFileManager &fileManager, ErrorRef *error) const {
    orl::ContainerRun run(container, fileManager);
    if (!run.lock(error)) return false;
    auto url = orl::evaluateSpecification(run, _pathSpec, orl::Rebase::IntoContainer, error);
    if (!url) return false;
    const std::string path = url->path();
    // The parent folder through makedir (links followed), then the path itself: a link there is
    // not followed, makedir treats it like any other non-folder.
    return orl::makedirWithParent(path, run, error);
}
