// The registry behind ORLMutableContainer's synchronized access, as far as the library's tests
// and tools need to see into it. Library-internal.
//
// Thread-safety: every function may be called from any thread; each runs its work on the
// registry queue and waits for it, except releaseUse of a use that is not the entry's last,
// which counts down at once (as a request's release does). None may be called from a callable
// that the registry is running on the registry queue itself (none ever runs there).
#pragma once

#include <orl/ORLMutableContainer.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orl::registry {

// The registry key of `signingId`: the identifier, followed by ";" and the last path component of
// the current persona volume when one is present and not empty.
std::string keyForSigningId(std::string signingId);

// Which entry point a request stands for: it decides the error texts (see ORLMutableContainer.h).
enum class Form { CodeIdentity, SigningId };

// The registry's request protocol with the opening of a missing container replaced by `open`,
// which is called on the registry queue with an error slot. The entry points are this with the
// factories of their form.
void runSynchronized(const std::string &key, Form form,
                     const std::function<std::shared_ptr<ORLMutableContainer>(ErrorRef *)> &open,
                     SynchronizedContainerBlock block);

// The number of registered keys, after every release queued so far has run.
size_t size();
// The count of `key`'s entry, after every release queued so far has run; absent when the key is
// not registered.
std::optional<uint64_t> refCount(const std::string &key);

// Takes one more use of `key`'s entry without running a callable, so that it stays registered
// until releaseUse(key); false when the key is not registered. For benchmarks and tests that
// need an entry to outlive a request.
bool retainUse(const std::string &key);
// Gives back a use taken with retainUse, exactly as a request's release does.
void releaseUse(const std::string &key);

// Reports a broken registry invariant and aborts: "<function>: ORLMutableContainerSynchronization:<line>:
// failed assertion: <expression>" on standard error and in the log at error level.
[[noreturn]] void assertionFailed(const char *function, int line, const char *expression) noexcept;

} // namespace orl::registry

// A registry invariant; `text` is the expression as the message names it.
#define ORL_REGISTRY_ASSERT(condition, text)                                                                 \
    do {                                                                                                     \
        if (!(condition)) ::orl::registry::assertionFailed(__func__, __LINE__, text);                        \
    } while (0)
