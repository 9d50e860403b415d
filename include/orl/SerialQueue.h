// SerialQueue: a labelled serial work queue. Work submitted to one queue runs one item at a time;
// async work in submission order, sync work like a lock (see below); different queues run
// independently and concurrently.
//
// Submission:
//  - async(work) queues `work` and returns at once. The work runs on the library's shared pool of
//    worker threads (the shared concurrent queue that every queue targets; there are no priority
//    classes and no other targets), or on the thread of a caller of sync() on the same queue that
//    has to let it run first (see below).
//  - sync(work) runs `work` on the calling thread, once every async item submitted before the
//    call has finished, and returns when `work` returns. A sync() never needs a free pool thread
//    to make progress, so it is safe from work running on the pool.
//
// Ordering and memory visibility:
//  - One item at a time: the end of each item happens-before the start of the next item of the
//    same queue (whatever threads they run on), so what one item wrote, the next one sees without
//    further locking.
//  - Async items run in the order in which their submissions took effect; when two threads submit
//    at the same time, one of them is first.
//  - A sync() item runs after every async item whose async() call happened-before the sync()
//    call (in particular every one the same thread submitted earlier); it runs those left waiting
//    itself, in order, on the calling thread, before its own work. Items submitted by its work run
//    after it.
//  - Among themselves, sync() callers are served like the holders of a lock, not first come first
//    served: a caller that finds no item running takes its turn at once, even when other sync()
//    callers are waiting, and callers that wait for the same turn get it in no promised order.
//    Likewise an async item submitted while a sync() caller waits may run before or after it.
//  - A submission (async or sync) happens-before the start of the item it submits, and the end
//    of a sync() item happens-before sync() returns (it runs on the calling thread).
//  - Nothing is ordered between different queues.
//
// Waiting: a sync() caller that finds an item running sleeps until the turn is let go, as with a
// plain mutex, and like a plain mutex it may be overtaken repeatedly under heavy contention.
// While sync() callers sleep, letting the turn go wakes one of them instead of starting a pool
// job for the queue: each runs the async items submitted before it, and the last one to leave
// hands what is left to the pool.
//
// Deadlock: sync() on a queue from work that is running on that same queue (directly, or further
// down a chain of nested sync() calls) would wait for itself. It is detected: the process aborts
// with a message naming the queue's label. A cycle across threads (work on A waiting in sync() for
// B while work on B waits for A) is not detected.
//
// Exceptions: an exception thrown by sync() work propagates to the caller of sync(), and the
// queue moves on to its next item. An exception escaping async() work ends the process through
// std::terminate (after an error-level log line naming the queue), as it would on a thread of
// its own; it is never swallowed.
//
// Lifetime: destroying a SerialQueue does not wait and does not discard anything: pending async
// work keeps the queue's state alive and still runs, in order. A queue may be destroyed by its own
// work (the caller of sync() whose work did so keeps the state until it has let the turn go).
// Destroying it while another thread is inside one of its member functions is an error.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <orl/Export.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace orl {

class ORL_EXPORT SerialQueue {
  public:
    // A queue named `label` (for diagnostics) with nothing queued.
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    // The name given at construction.
    const std::string &label() const;

    // Queues `work` to run after every async item submitted before it; returns at once.
    void async(std::function<void()> work);

    // Runs `work` on the calling thread, alone on this queue, once every async item submitted
    // before the call has finished; see above. Aborts the process when called from work running
    // on this queue.
    template <typename Work> void sync(Work &&work) {
        using Fn = std::remove_reference_t<Work>;
        runSync([](const void *context) { (*static_cast<Fn *>(const_cast<void *>(context)))(); },
                std::addressof(work));
    }

    // Runs `work` as sync() does when the turn is free at the moment of the call (after the async
    // items submitted before it, which it then runs first) and returns true; returns false at once,
    // without running anything, when another item holds the turn or the caller is running work of
    // this queue. Never waits and never aborts. The same ordering and visibility as sync() hold for
    // a call that returns true.
    template <typename Work> bool trySync(Work &&work) {
        using Fn = std::remove_reference_t<Work>;
        return runTrySync([](const void *context) { (*static_cast<Fn *>(const_cast<void *>(context)))(); },
                          std::addressof(work));
    }

    // Whether the calling thread is running work of this queue (async work, sync work, or work of
    // another queue reached through nested sync() calls from work of this one). For assertions.
    bool isCurrent() const;

    struct State; // the implementation's; named here only so that its helpers can refer to it

  private:
    void runSync(void (*invoke)(const void *), const void *context);
    bool runTrySync(void (*invoke)(const void *), const void *context);
    std::shared_ptr<State> _state;
};

} // namespace orl
