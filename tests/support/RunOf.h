// runOf: a run over a container for one call of a library helper that takes a run (makedir, the
// confined save), as an action's performWithContainer would make it. Hold it for the duration of
// the call: `orl::makedir(path, *runOf(*container, *fm), true)`.
#pragma once

#include "fs/ContainerRun.h"

#include <memory>

namespace orl::test {

inline std::unique_ptr<ContainerRun> runOf(ORLMutableContainer &container, HostFileManager &fileManager) {
    return std::make_unique<ContainerRun>(container, fileManager);
}

} // namespace orl::test
