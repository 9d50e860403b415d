// SynchronizedContainerBlock: the callable that the registry of shared writable containers runs
// with a container (ORLMutableContainer::synchronizedContainerForCodeIdentity and
// synchronizedContainerForSigningId). It refers to the caller's callable without copying or
// owning it: any object callable as f(const ErrorRef &error, const ORLMutableContainerRef
// &container) converts to it, and it is valid only while that object lives. The entry points
// call it exactly once before they return, so passing a lambda directly is always safe; do not
// keep a SynchronizedContainerBlock beyond the call it was made for.
//
// Thread-safety: a reference; whatever the referred callable allows.
#pragma once

#include <orl/HostError.h>

#include <memory>
#include <type_traits>
#include <utility>

class ORLMutableContainer;

namespace orl {

class SynchronizedContainerBlock {
  public:
    // Refers to `callable`, which must outlive the block (the registry calls it before it returns).
    template <typename F,
              typename = std::enable_if_t<
                  !std::is_same_v<std::remove_cvref_t<F>, SynchronizedContainerBlock> &&
                  std::is_invocable_v<F &, const ErrorRef &, const std::shared_ptr<ORLMutableContainer> &>>>
    SynchronizedContainerBlock(F &&callable) noexcept // NOLINT: converts implicitly, like a function
        : _callable(const_cast<void *>(static_cast<const void *>(std::addressof(callable)))),
          _invoke([](void *c, const ErrorRef &error, const std::shared_ptr<ORLMutableContainer> &container) {
              (*static_cast<std::remove_reference_t<F> *>(c))(error, container);
          }) {}

    // Calls the callable with the error (absent on success) and the container (null on failure).
    void operator()(const ErrorRef &error, const std::shared_ptr<ORLMutableContainer> &container) const {
        _invoke(_callable, error, container);
    }

  private:
    void *_callable;
    void (*_invoke)(void *, const ErrorRef &, const std::shared_ptr<ORLMutableContainer> &);
};

} // namespace orl
