#include <orl/SerialQueue.h>

#include "dispatch/WorkPool.h"
#include "platform/LogFormat.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace orl {

namespace {

// The queues whose work the calling thread is running, innermost first. A frame of work run by a
// sync() caller names the caller's keep-alive slot: should the work destroy the queue object, its
// destructor moves the state there, so that the caller can let the turn go (see ~SerialQueue).
struct Frame {
    const SerialQueue::State *queue;
    const Frame *outer;
    std::shared_ptr<SerialQueue::State> *keepAlive;
};
thread_local const Frame *tlsFrames = nullptr;

class FrameScope {
  public:
    FrameScope(const SerialQueue::State *queue, std::shared_ptr<SerialQueue::State> *keepAlive)
        : _frame{queue, tlsFrames, keepAlive} {
        tlsFrames = &_frame;
    }
    ~FrameScope() { tlsFrames = _frame.outer; }
    FrameScope(const FrameScope &) = delete;
    FrameScope &operator=(const FrameScope &) = delete;

  private:
    Frame _frame;
};

bool isRunning(const SerialQueue::State *queue) {
    for (const Frame *f = tlsFrames; f; f = f->outer)
        if (f->queue == queue) return true;
    return false;
}

// Async items run per pool job before the job yields its thread to other queues.
constexpr int kItemsPerJob = 64;
// The turn as a word that a futex can wait on: free, held, or held with sleepers (possibly).
constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void futexWait(std::atomic<uint32_t> &word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
            0);
}
// Whether a sleeper was woken.
bool futexWakeOne(std::atomic<uint32_t> &word) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                   0) > 0;
}

} // namespace

// The turn is a lock: whoever holds it runs items, one at a time. A sync() caller takes it like a
// lock (at once when free, else asleep on the futex; waiting callers have no order among
// themselves), then runs the async items submitted before its call, then its own work. Async items wait in
// `items` in submission order; only the turn's holder pops them, so they run in that order whoever runs them.
//
// Invariant: whenever the turn is free and async items are queued, a pool job is pending (it will
// take the turn and run them), or a sleeping sync() caller has been woken (it will take the turn,
// and look again when it lets go). async() and the release of the turn keep it between them: each
// publishes its change (a submission; the freed turn) before looking at the other's (sequentially
// consistent), so at least one of them sees the other and submits the job, under the mutex.
//
// The turn has a cache line of its own, and the sync() path writes nothing else that is shared:
// under contention the line moves between the callers only for taking and freeing the turn.
struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
    explicit State(std::string l) : label(std::move(l)) {}

    alignas(64) std::atomic<uint32_t> turn{kFree};
    alignas(64) const std::string label;
    std::mutex mutex; // guards `items` and `jobPending`
    std::deque<std::function<void()>> items;
    std::atomic<uint64_t> submitted{0}; // async items submitted so far (changed under the mutex)
    std::atomic<uint64_t> popped{0};    // async items taken off `items` (by the turn's holder)
    bool jobPending = false;            // a pool job has been submitted and has not started

    bool tryLockTurn() {
        uint32_t expected = kFree;
        return turn.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed);
    }

    // A caller that finds the turn held sleeps at once, as with a plain mutex: polling first
    // measured slower under contention (the pollers take the turn's cache line from its holder,
    // and with more callers than cores they take the holder's processor too), and the turn is
    // then passed among the callers that are running instead of through wake-ups.
    void lockTurn() {
        if (tryLockTurn()) return;
        // Mark the turn contended, so that its holder wakes a sleeper when it lets go.
        while (turn.exchange(kContended, std::memory_order_acquire) != kFree)
            futexWait(turn, kContended);
    }

    // Frees the turn and wakes one sleeper if there may be one; if none was woken, submits a pool
    // job for async items left behind.
    void unlockTurn() {
        // A woken caller takes over what is left: it looks again when it lets go.
        if (turn.exchange(kFree) == kContended && futexWakeOne(turn)) return;
        if (submitted.load() == popped.load(std::memory_order_relaxed)) return;
        std::unique_lock lock(mutex);
        if (!needsJob()) return;
        jobPending = true;
        lock.unlock();
        submitJob();
    }

    // Under the mutex: async items are queued, nobody holds the turn, and no job will come.
    bool needsJob() const { return !items.empty() && !jobPending && turn.load() == kFree; }

    void submitJob() {
        WorkPool::shared().submit([self = shared_from_this()] { self->runJob(); });
    }

    void runJob() {
        {
            std::lock_guard lock(mutex);
            jobPending = false;
        }
        if (!tryLockTurn()) return; // its holder submits a new job when it lets go, if needed
        // Only the items queued by now, at most a batch: sync() callers may be waiting.
        runItemsBefore(std::min(submitted.load(), popped.load(std::memory_order_relaxed) + kItemsPerJob),
                       nullptr);
        unlockTurn();
    }

    // With the turn just taken by a sync() caller whose keep-alive slot is `keepAlive`: runs the
    // async items numbered below `mark`, then the caller's work, and lets the turn go (also when
    // the work throws).
    void runHoldingTurn(uint64_t mark, void (*invoke)(const void *), const void *context,
                        std::shared_ptr<State> *keepAlive) {
        struct Release {
            State &s;
            ~Release() { s.unlockTurn(); }
        } release{*this};
        runItemsBefore(mark, keepAlive);
        FrameScope frame(this, keepAlive);
        invoke(context);
    }

    // With the turn held: runs, in order and without the mutex, the async items numbered below
    // `mark` that are still queued. `keepAlive` as for runHoldingTurn; null on a pool job, which
    // owns a reference.
    void runItemsBefore(uint64_t mark, std::shared_ptr<State> *keepAlive) {
        if (popped.load(std::memory_order_relaxed) >= mark) return;
        std::unique_lock lock(mutex);
        while (popped.load(std::memory_order_relaxed) < mark) {
            std::function<void()> work = std::move(items.front());
            items.pop_front();
            popped.store(popped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            lock.unlock();
            {
                FrameScope frame(this, keepAlive);
                runWorkOrTerminate(work, label.c_str());
            }
            work = nullptr; // release the captures outside the lock
            lock.lock();
        }
    }
};

SerialQueue::SerialQueue(std::string label) : _state(std::make_shared<State>(std::move(label))) {}

// Work that a sync() caller is running on this thread may destroy the queue: the state then goes
// to that caller's keep-alive slot and lives until the caller has let the turn go. Otherwise the
// last reference goes (pending async work holds its own through its pool job).
SerialQueue::~SerialQueue() {
    for (const Frame *f = tlsFrames; f; f = f->outer) {
        if (f->queue == _state.get() && f->keepAlive) {
            *f->keepAlive = std::move(_state);
            return;
        }
    }
}

const std::string &SerialQueue::label() const {
    return _state->label;
}

void SerialQueue::async(std::function<void()> work) {
    State &s = *_state;
    std::unique_lock lock(s.mutex);
    s.items.push_back(std::move(work));
    s.submitted.fetch_add(1);
    if (!s.needsJob()) return;
    s.jobPending = true;
    lock.unlock();
    s.submitJob();
}

void SerialQueue::runSync(void (*invoke)(const void *), const void *context) {
    // The work may destroy this queue object; the destructor then hands the state to this slot
    // (taking a reference here instead would put two atomic writes on every call).
    std::shared_ptr<State> keepAlive;
    State *const s = _state.get();
    if (isRunning(s)) {
        log::error("SerialQueue::sync called on queue \"{}\" from work running on that queue", s->label);
        std::fprintf(
            stderr,
            "orl: deadlock: SerialQueue::sync called on queue \"%s\" from work running on that queue\n",
            s->label.c_str());
        std::abort();
    }
    // The async items submitted before this call; they run first.
    const uint64_t mark = s->submitted.load(std::memory_order_acquire);
    s->lockTurn();
    s->runHoldingTurn(mark, invoke, context, &keepAlive);
}

bool SerialQueue::runTrySync(void (*invoke)(const void *), const void *context) {
    std::shared_ptr<State> keepAlive; // as in runSync
    State *const s = _state.get();
    if (isRunning(s)) return false;
    const uint64_t mark = s->submitted.load(std::memory_order_acquire);
    if (!s->tryLockTurn()) return false;
    s->runHoldingTurn(mark, invoke, context, &keepAlive);
    return true;
}

bool SerialQueue::isCurrent() const {
    return isRunning(_state.get());
}

} // namespace orl
