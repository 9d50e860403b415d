// The writable container that an APP|SIGNING-ID pair of options names, for the commands that act
// on an existing container (perform, resolve).
//
// Thread-safety: the tool is single-threaded; none of this is meant for other threads.
#pragma once

#include "Command.h"

#include <orl/ORLMutableContainer.h>

#include <memory>
#include <string>

namespace orlctl {

// Opens (never creates) the writable container of the application bundle at `app` when it is not
// empty, else of the signing identifier `signingId`, under --home or the process's home. The
// bundle is validated once, and the container's access-control list must allow it
// (orl::checkContainerAllowsCode). On failure returns null with the error stored in `*error`. Raises
// orl::HostException when the library's schema resources cannot be read.
std::shared_ptr<ORLMutableContainer> openMutableContainer(const Context &ctx, const std::string &app,
                                                          const std::string &signingId, ErrorRef *error);

} // namespace orlctl
