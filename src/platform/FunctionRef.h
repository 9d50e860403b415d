// FunctionRef: a reference to a callable for a parameter that is only called while the call
// lasts. Unlike std::function it neither copies nor allocates, so it suits operations run once per
// file. Library-internal; the callable must outlive every call through the reference.
//
// Thread-safety: as the callable it refers to.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace orl {

template <class Signature> class FunctionRef;

template <class R, class... Args> class FunctionRef<R(Args...)> {
  public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                std::is_invocable_r_v<R, F &, Args...>>>
    FunctionRef(F &&callable) noexcept // NOLINT: converts like std::function does
        : _object(const_cast<void *>(static_cast<const void *>(std::addressof(callable)))),
          _call([](void *object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F> *>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return _call(_object, std::forward<Args>(args)...); }

  private:
    void *_object;
    R (*_call)(void *, Args...);
};

} // namespace orl
