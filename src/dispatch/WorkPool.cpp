/*
 * Runs queued jobs on a few detached threads that share one mutex-guarded deque. submit appends a
 * job and wakes one thread; in run, each thread takes the oldest job under the lock and executes
 * it after unlocking, so a running job can itself call submit without deadlock. runWorkOrTerminate
 * is the barrier around the work: what escapes a job is logged, then ends the process.
 */
#include "dispatch/WorkPool.h"

#include "platform/LogFormat.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

namespace orl {

namespace {
thread_local bool tlsIsPoolThread = false;
} // namespace

WorkPool &WorkPool::shared() {
    // Leaked on purpose: the pool outlives every static destructor.
    static WorkPool *pool = [] {
        // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 2
        // threads, and 16 into 4.
        unsigned hardware = std::thread::hardware_concurrency();
        return new WorkPool(std::clamp<size_t>(hardware, 2, 4));
    }();
    return *pool;
}

WorkPool::WorkPool(size_t threadCount) {
    for (size_t i = 0; i < threadCount; ++i) {
        try {
            std::thread([this, i] { run(i); }).detach();
            // Counted only after a successful start. If thread 1 of 3 fails, the count is 2 and
            // the names end in 0 and 2.
            ++_threadCount;
        } catch (const std::system_error &e) {
            log::error("Cannot start work pool thread {}: {}", i, e.what());
        }
    }
    if (_threadCount == 0) {
        log::error("The work pool has no thread; queued work could never run");
        std::abort();
    }
}

void WorkPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wakeup.notify_one();
}

bool WorkPool::isPoolThread() {
    return tlsIsPoolThread;
}

void WorkPool::run(size_t index) {
    tlsIsPoolThread = true;
    std::string name = "orl-pool-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            // The predicate is checked before sleeping, so a job queued while every thread was
            // busy is found without a new notification.
            _wakeup.wait(lock, [this] { return !_jobs.empty(); });
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        runWorkOrTerminate(job, "the shared work pool");
        // The job's captures are released here, outside the lock.
    }
}

void dispatchGlobalAsync(std::function<void()> work) {
    WorkPool::shared().submit(
        [work = std::move(work)] { runWorkOrTerminate(work, "the global concurrent queue"); });
}

void runWorkOrTerminate(const std::function<void()> &work, const char *where) noexcept {
    try {
        work();
    } catch (const std::exception &e) {
        log::error("Uncaught exception in work on {}: {}", where, e.what());
        std::terminate(); // inside the handler, so the default terminate handler names the exception
    } catch (...) {
        log::error("Uncaught exception in work on {}", where);
        std::terminate();
    }
}

} // namespace orl
