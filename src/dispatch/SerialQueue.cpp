#include <orl/SerialQueue.h>

#include "dispatch/WorkPool.h"
#include "platform/LogFormat.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace orl {

namespace {

// A sync() caller waiting for its turn. Lives on the caller's stack. Each waiter sleeps on its
// own condition variable, so that handing the turn on wakes exactly the thread that gets it.
struct Waiter {
    bool granted = false;
    std::condition_variable wakeup;
};

// The queues whose work the calling thread is running, innermost first.
struct Frame {
    const SerialQueue::State *queue;
    const Frame *outer;
};
thread_local const Frame *tlsFrames = nullptr;

class FrameScope {
  public:
    explicit FrameScope(const SerialQueue::State *queue) : _frame{queue, tlsFrames} { tlsFrames = &_frame; }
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
constexpr int kNoLimit = -1;

} // namespace

// The queue's turn is either free (Idle: nothing queued, nothing running), promised to a pool job
// that has not started yet (Scheduled, identified by `ticket`), or held by one thread that runs
// items (Held). Only the holder pops items. Reaching a sync() waiter hands the turn to it.
struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
    enum class Turn { Idle, Scheduled, Held };
    struct Item {
        std::function<void()> work; // async work, or empty for a sync() waiter
        Waiter *waiter = nullptr;
    };

    explicit State(std::string l) : label(std::move(l)) {}

    const std::string label;
    std::mutex mutex;
    std::deque<Item> items; // empty whenever the turn is Idle
    Turn turn = Turn::Idle;
    uint64_t ticket = 0;

    // Promises the turn to a new pool job. Called holding the lock; the job is submitted by the
    // caller after unlocking, through submitJob.
    uint64_t schedule() {
        turn = Turn::Scheduled;
        // The first waiting sync() caller may take the turn instead of the pool job.
        for (const auto &item : items) {
            if (item.waiter) {
                item.waiter->wakeup.notify_one();
                break;
            }
        }
        return ++ticket;
    }

    void submitJob(uint64_t t) {
        WorkPool::shared().submit([self = shared_from_this(), t] { self->runJob(t); });
    }

    void runJob(uint64_t t) {
        std::unique_lock lock(mutex);
        if (turn != Turn::Scheduled || ticket != t) return; // a sync() caller took the turn
        turn = Turn::Held;
        drain(lock, nullptr, kItemsPerJob);
    }

    // Runs items while holding the turn, until the queue is empty (turn Idle), a waiter is reached
    // (turn handed over), or `budget` async items have run (turn promised to a new pool job).
    // `self` is the calling sync() waiter, if any; reaching it ends the drain with the turn kept.
    // A negative budget means no limit.
    void drain(std::unique_lock<std::mutex> &lock, Waiter *self, int budget) {
        for (;;) {
            if (passTurnToIdleOrWaiter(self)) return;
            if (budget == 0) {
                uint64_t t = schedule();
                lock.unlock();
                submitJob(t);
                lock.lock();
                return;
            }
            if (budget > 0) --budget;
            std::function<void()> work = std::move(items.front().work);
            items.pop_front();
            lock.unlock();
            {
                FrameScope frame(this);
                runWorkOrTerminate(work, label.c_str());
            }
            work = nullptr; // release the captures outside the lock
            lock.lock();
        }
    }

    // With the mutex held: when no work is left the queue goes idle; when a sync() waiter is first
    // in line the turn is granted to it (and it is woken unless it is `self`). Returns whether the
    // turn was passed on either way; false leaves async work at the front.
    bool passTurnToIdleOrWaiter(Waiter *self) {
        if (items.empty()) {
            turn = Turn::Idle;
            return true;
        }
        if (Waiter *w = items.front().waiter) {
            items.pop_front();
            w->granted = true;
            if (w != self) w->wakeup.notify_one();
            return true;
        }
        return false;
    }

    // Gives the turn up after sync() work: to the next waiter, to a new pool job, or back to Idle.
    void release() {
        std::unique_lock lock(mutex);
        if (passTurnToIdleOrWaiter(nullptr)) return;
        uint64_t t = schedule();
        lock.unlock();
        submitJob(t);
    }
};

SerialQueue::SerialQueue(std::string label) : _state(std::make_shared<State>(std::move(label))) {}

SerialQueue::~SerialQueue() = default;

const std::string &SerialQueue::label() const {
    return _state->label;
}

void SerialQueue::async(std::function<void()> work) {
    State &s = *_state;
    std::unique_lock lock(s.mutex);
    s.items.push_back({std::move(work), nullptr});
    if (s.turn != State::Turn::Idle) return;
    uint64_t t = s.schedule();
    lock.unlock();
    s.submitJob(t);
}

void SerialQueue::runSync(void (*invoke)(const void *), const void *context) {
    // Keep the state alive: the work may destroy this queue object.
    std::shared_ptr<State> s = _state;
    if (isRunning(s.get())) {
        log::error("SerialQueue::sync called on queue \"{}\" from work running on that queue", s->label);
        std::fprintf(
            stderr,
            "orl: deadlock: SerialQueue::sync called on queue \"%s\" from work running on that queue\n",
            s->label.c_str());
        std::abort();
    }
    {
        std::unique_lock lock(s->mutex);
        if (s->turn == State::Turn::Idle) {
            s->turn = State::Turn::Held;
        } else {
            Waiter self;
            s->items.push_back({{}, &self});
            while (!self.granted) {
                if (s->turn == State::Turn::Scheduled) {
                    // No thread runs the queue yet: run the items ahead of us here rather than wait
                    // for a pool thread, which may all be busy waiting themselves.
                    s->turn = State::Turn::Held;
                    ++s->ticket;
                    s->drain(lock, &self, kNoLimit);
                    continue;
                }
                self.wakeup.wait(lock);
            }
        }
    }
    struct Release {
        State &s;
        ~Release() { s.release(); }
    } release{*s};
    FrameScope frame(s.get());
    invoke(context);
}

bool SerialQueue::isCurrent() const {
    return isRunning(_state.get());
}

} // namespace orl
