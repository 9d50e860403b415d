// Seams through which tests inject failures into the atomic file handle's system calls.
// Production code never sets them.
#pragma once

#include <orl/HostFileHandle.h>

#include <functional>
#include <memory>

namespace orl {

struct AtomicFileHooks {
    // Makes the backing handle for the temporary file's descriptor (owning it).
    std::function<std::shared_ptr<HostFileHandle>(int fd)> makeBackingHandle;
    // rename(2).
    std::function<int(const char *from, const char *to)> rename;
    // fsync(2) on a directory descriptor.
    std::function<int(int fd)> fsyncDirectory;
};

// Replaces the hooks (an empty member restores the real call). Not thread-safe: tests only.
void setAtomicFileHooksForTesting(AtomicFileHooks hooks);

} // namespace orl
