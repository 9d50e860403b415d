// Diagnostics of the process-wide registry of shared writable containers (the registry behind
// ORLMutableContainer::synchronizedContainerForCodeIdentity and synchronizedContainerForSigningId),
// for tools and monitoring that want to see it hold: nothing here changes it.
//
// Thread-safety: may be called from any thread, but not from a callable that the registry is
// running (it waits for the registry queue, which may be waiting for that callable's key).
#pragma once

#include <orl/Export.h>

#include <cstddef>

namespace orl {

// The number of keys registered, once every release queued so far has run. Zero when no
// callable is running and none is waiting.
ORL_EXPORT size_t synchronizedContainerRegistrySize();

} // namespace orl
