// GroupFolders: making folders beneath a group container's directory without following a
// symbolic link that someone planted inside it. Library-internal; ORLGroupContainer uses it.
//
// Thread-safety: reentrant; acts directly on the file system without locks.
#pragma once

#include <orl/HostError.h>

#include "platform/ScopedDescriptor.h"

#include <string>

namespace orl {

// Makes the folders of `relative` ("Library/Caches") beneath the directory open as `root` (whose
// path is `rootPath`, used in messages), one component at a time: mkdirat with mode 0700, then the
// component is opened with O_NOFOLLOW and the next one made from that descriptor. A new folder
// gets exactly mode 0700 (the umask notwithstanding); an existing one is left as it is. Fails
// with a host file-services error (the POSIX cause underneath) and leaves what it made: a
// symbolic link or other non-directory at the last component is 516 (ELOOP or ENOTDIR
// underneath), one on the way is 512, any other failure the errno's code.
bool makeFoldersBeneath(int root, const std::string &rootPath, const std::string &relative, ErrorRef *error);
// The same, and on success `deepest` holds an O_PATH descriptor of the last folder (the one
// `relative` names), opened from its parent as the walk went.
bool makeFoldersBeneath(int root, const std::string &rootPath, const std::string &relative,
                        ScopedDescriptor *deepest, ErrorRef *error);

} // namespace orl
