// ErrorSlot: the error location of an operation that must inspect an inner failure. It is the
// caller's out-parameter when the caller gave one, else a slot of its own, so the operation can
// pass it to inner calls and read what they stored either way.
//
// Who calls it: library code. Thread-safety: one operation's local; not shared.
#pragma once

#include <orl/HostError.h>

namespace orl {

class ErrorSlot {
  public:
    explicit ErrorSlot(ErrorRef *callers) : _slot(callers ? callers : &_local) {}
    ErrorSlot(const ErrorSlot &) = delete;
    ErrorSlot &operator=(const ErrorSlot &) = delete;

    // The location to hand to inner calls.
    operator ErrorRef *() const { return _slot; }
    // The error stored there (null while none), and its members (`slot->reset()`).
    ErrorRef &operator*() const { return *_slot; }
    ErrorRef *operator->() const { return _slot; }

  private:
    ErrorRef _local;
    ErrorRef *_slot;
};

} // namespace orl
