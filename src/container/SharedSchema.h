// The process-wide instance of a schema subclass, shared by the personal and the enterprise
// schema. Library-internal.
//
// Thread-safety: the instance is made once (std::call_once); when making it raises, the next
// call tries again.
#pragma once

#include <memory>
#include <mutex>

namespace orl {

// The shared instance of `Schema`, made on first use with Schema::init().
template <typename Schema> std::shared_ptr<Schema> sharedSchemaOf() {
    static std::once_flag once;
    // Leaked on purpose: the shared schema lives for the whole process, exit included, since its
    // monitor may still deliver on the work pool while the process ends.
    static std::shared_ptr<Schema> *shared = nullptr;
    std::call_once(once, [] { shared = new std::shared_ptr<Schema>(Schema::init()); });
    return *shared;
}

} // namespace orl
