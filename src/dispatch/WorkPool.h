// WorkPool: the process-wide pool of worker threads on which serial queues run their asynchronous
// work and the file monitors deliver their events. It is the library's shared concurrent queue:
// jobs start in submission order, and up to threadCount() of them run at the same time.
//
// The pool has a fixed number of threads (two to four, by the machine's hardware concurrency),
// started on first use. It is never destroyed: the object and its threads are deliberately leaked
// so that no exit-time destructor can pull the pool out from under a running job. A job still
// running when the process exits is cut off with the process; work that must finish has to be
// waited for (for example with SerialQueue::sync) before returning from main.
//
// A job that throws ends the process through std::terminate, after logging the exception at
// error level: an exception cannot cross into the pool's threads unnoticed.
//
// Jobs should not block waiting for other pool jobs. SerialQueue::sync is safe from a pool
// thread (it never needs a free pool thread to make progress); other waits are the caller's risk.
//
// Thread-safety: every operation may be called from any thread, pool threads included.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orl {

class WorkPool {
  public:
    // The shared pool; starts its threads on the first call. Never fails: a thread that cannot be
    // started is logged at error level and the pool runs with the others; when none can be
    // started the process aborts, since queued work could never run.
    static WorkPool &shared();

    // Queues `job` to run on one of the pool's threads.
    void submit(std::function<void()> job);

    // The number of threads the pool runs.
    size_t threadCount() const { return _threadCount; }

    // Whether the calling thread is one of the pool's threads.
    static bool isPoolThread();

    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

  private:
    explicit WorkPool(size_t threadCount);
    ~WorkPool() = delete; // leaked on purpose, see above
    void run(size_t index);

    size_t _threadCount = 0; // counted by the constructor; the threads never read it
    std::mutex _mutex;
    std::condition_variable _wakeup;
    std::deque<std::function<void()>> _jobs;
};

// Runs `work` asynchronously on the shared concurrent queue (the pool). Jobs submitted this way
// may run concurrently with each other; a job that throws ends the process as described above.
void dispatchGlobalAsync(std::function<void()> work);

// Runs `work` and, should it throw, logs the exception at error level naming `where` and ends the
// process with std::terminate. For code that runs work on behalf of the pool.
void runWorkOrTerminate(const std::function<void()> &work, const char *where) noexcept;

} // namespace orl
