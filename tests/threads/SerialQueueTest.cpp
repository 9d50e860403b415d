#include <orl/SerialQueue.h>

#include "dispatch/WorkPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using orl::SerialQueue;

namespace {

// Generous: a wait that runs out is a failure (a lost wakeup or a deadlock), not a slow machine.
constexpr auto kTimeout = 30s;

bool ready(std::future<void> &f) {
    return f.wait_for(kTimeout) == std::future_status::ready;
}
bool ready(std::shared_future<void> &f) {
    return f.wait_for(kTimeout) == std::future_status::ready;
}

// Several threads submit to one queue, mixing async and sync. The log is a plain vector: only the
// queue's ordering makes the appends safe (ThreadSanitizer checks that), and no two items may
// overlap. Every thread's own items must appear in its submission order.
TEST(SerialQueue, RunsItemsOneAtATimeInSubmissionOrder) {
    SerialQueue queue("orl.test.order");
    constexpr int kThreads = 4, kPerThread = 2000;
    std::vector<std::pair<int, int>> log;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};

    auto item = [&](int thread, int seq) {
        if (inFlight.fetch_add(1) != 0) overlapped = true;
        log.emplace_back(thread, seq);
        inFlight.fetch_sub(1);
    };
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (i % 10 == 9)
                    queue.sync([&] { item(t, i); });
                else
                    queue.async([&item, t, i] { item(t, i); });
            }
        });
    }
    for (auto &s : submitters)
        s.join();
    size_t size = 0;
    queue.sync([&] { size = log.size(); });

    ASSERT_EQ(size, size_t(kThreads * kPerThread));
    EXPECT_FALSE(overlapped);
    std::vector<int> next(kThreads, 0);
    for (auto [thread, seq] : log) {
        ASSERT_EQ(seq, next[thread]) << "thread " << thread;
        ++next[thread];
    }
}

// Async items of one submitter keep their order and never overlap anything while other threads
// take sync() turns on the queue as fast as they can (they may overtake one another, never an
// async item submitted before them).
TEST(SerialQueue, AsyncOrderHoldsWhileSyncCallersCompete) {
    SerialQueue queue("orl.test.async-vs-sync");
    constexpr int kItems = 20000, kSyncThreads = 4;
    std::vector<int> ran; // appended only by queue items
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false}, stop{false};
    auto enter = [&] {
        if (inFlight.fetch_add(1) != 0) overlapped = true;
    };
    auto leave = [&] { inFlight.fetch_sub(1); };

    std::vector<std::thread> competitors;
    std::atomic<int> competing{0};
    for (int t = 0; t < kSyncThreads; ++t) {
        competitors.emplace_back([&] {
            for (bool first = true; !stop.load(); first = false) {
                queue.sync([&] {
                    enter();
                    leave();
                });
                if (first) ++competing;
            }
        });
    }
    while (competing.load() < kSyncThreads)
        std::this_thread::yield();
    for (int i = 0; i < kItems; ++i) {
        queue.async([&, i] {
            enter();
            ran.push_back(i);
            leave();
        });
    }
    size_t seen = 0;
    queue.sync([&] { seen = ran.size(); });
    stop = true;
    for (auto &c : competitors)
        c.join();

    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen, size_t(kItems)); // the submitter's own sync() came after all of them
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(ran[i], i);
}

// A sync() sees the effect of every async item submitted before it: by the same thread, and by
// another thread whose submission it has observed (here through an atomic flag), even when
// other sync() callers could take the turn first.
TEST(SerialQueue, SyncSeesAsyncWorkSubmittedBeforeIt) {
    SerialQueue queue("orl.test.sync-after-async");
    constexpr int kThreads = 4, kRounds = 3000;
    std::vector<int> lastWritten(kThreads, -1); // written by async items, read by sync items
    int handedOver = -1;                        // likewise, for the cross-thread pair
    std::atomic<int> announced{-1};
    std::atomic<int> sameThreadMisses{0}, crossThreadMisses{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                queue.async([&, t, i] { lastWritten[t] = i; });
                queue.sync([&, t, i] {
                    if (lastWritten[t] != i) ++sameThreadMisses;
                });
            }
        });
    }
    std::thread producer([&] {
        for (int i = 0; i < kRounds; ++i) {
            queue.async([&, i] { handedOver = i; });
            announced.store(i, std::memory_order_release);
            while (announced.load(std::memory_order_acquire) == i)
                std::this_thread::yield(); // until the consumer has checked round i
        }
    });
    std::thread consumer([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (announced.load(std::memory_order_acquire) != i)
                std::this_thread::yield();
            queue.sync([&, i] {
                if (handedOver != i) ++crossThreadMisses;
            });
            announced.store(-2 - i, std::memory_order_release);
        }
    });
    for (auto &t : threads)
        t.join();
    producer.join();
    consumer.join();

    EXPECT_EQ(sameThreadMisses.load(), 0);
    EXPECT_EQ(crossThreadMisses.load(), 0);
}

// sync() runs its work on the calling thread, after earlier async work (here blocked on a gate
// while the caller waits), and before work submitted after it.
TEST(SerialQueue, SyncRunsOnCallerAfterEarlierAndBeforeLaterWork) {
    SerialQueue queue("orl.test.sync");
    std::promise<void> gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    std::vector<std::string> log;
    queue.async([&] {
        gateOpen.wait();
        log.push_back("earlier");
    });

    std::promise<void> announced;
    std::thread::id syncThread;
    std::thread::id workThread;
    std::thread caller([&] {
        syncThread = std::this_thread::get_id();
        announced.set_value();
        queue.sync([&] {
            workThread = std::this_thread::get_id();
            log.push_back("sync");
            queue.async([&] { log.push_back("later"); });
        });
    });
    std::future<void> announcedFuture = announced.get_future();
    ASSERT_TRUE(ready(announcedFuture));
    gate.set_value(); // usually the caller is blocked in sync() by now; the order holds either way
    caller.join();
    queue.sync([] {});

    EXPECT_EQ(workThread, syncThread);
    EXPECT_EQ(log, (std::vector<std::string>{"earlier", "sync", "later"}));
}

// Each queue's item waits for the other's: this finishes only when the two items run at the same
// time.
TEST(SerialQueue, DifferentQueuesRunConcurrently) {
    SerialQueue first("orl.test.first"), second("orl.test.second");
    std::promise<void> firstStarted, secondStarted, firstDone, secondDone;
    std::shared_future<void> firstUp = firstStarted.get_future().share();
    std::shared_future<void> secondUp = secondStarted.get_future().share();
    std::atomic<bool> firstSawSecond{false}, secondSawFirst{false};
    first.async([&] {
        firstStarted.set_value();
        firstSawSecond = ready(secondUp);
        firstDone.set_value();
    });
    second.async([&] {
        secondStarted.set_value();
        secondSawFirst = ready(firstUp);
        secondDone.set_value();
    });
    std::future<void> a = firstDone.get_future(), b = secondDone.get_future();
    ASSERT_TRUE(ready(a));
    ASSERT_TRUE(ready(b));
    EXPECT_TRUE(firstSawSecond);
    EXPECT_TRUE(secondSawFirst);
}

// Far more sync() callers than processors, on one queue, with async items among them: callers
// keep going to sleep on a held turn, and letting the turn go wakes one of them instead of
// starting a pool job. A wake-up that went missing would leave a caller asleep for good (the wait
// below runs out), and an async item left behind by a woken caller would never run.
TEST(SerialQueue, ManySleepingCallersAllGetTheirTurn) {
    SerialQueue queue("orl.test.sleepers");
    const int threadCount =
        static_cast<int>(std::min(32u, 4 * std::max(1u, std::thread::hardware_concurrency())));
    constexpr int kPerThread = 2000;
    long total = 0;       // changed only by queue items
    std::vector<int> ran; // likewise, by the async items
    std::promise<void> allDone;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (t == 0 && i % 4 == 0) queue.async([&ran, i] { ran.push_back(i); });
                queue.sync([&] {
                    // Now and then the holder gives its processor away: callers find the turn held.
                    if (++total % 16 == 0) std::this_thread::yield();
                });
            }
            if (++finished == threadCount) allDone.set_value();
        });
    }
    std::future<void> done = allDone.get_future();
    if (!ready(done)) {
        // The stuck callers use this frame's objects: stop here instead of unwinding under them.
        std::fprintf(stderr, "ManySleepingCallersAllGetTheirTurn: a sync() caller never got its turn\n");
        std::abort();
    }
    for (auto &thread : threads)
        thread.join();
    size_t ranCount = 0;
    queue.sync([&] { ranCount = ran.size(); });
    EXPECT_EQ(total, long(threadCount) * kPerThread);
    ASSERT_EQ(ranCount, size_t(kPerThread / 4));
    for (int i = 0; i < kPerThread / 4; ++i)
        ASSERT_EQ(ran[i], 4 * i);
}

// Every pool thread is busy with work that waits in sync() on a queue whose earlier async item
// has not started: the waiting callers must run it themselves, since no pool thread is free.
TEST(SerialQueue, SyncFromASaturatedPoolDoesNotStarve) {
    const size_t poolThreads = orl::WorkPool::shared().threadCount();
    SerialQueue target("orl.test.target");
    std::vector<std::unique_ptr<SerialQueue>> blockers;
    std::promise<void> gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    std::atomic<size_t> started{0}, finished{0};
    std::promise<void> allStarted, allFinished;
    std::vector<std::string> log;

    for (size_t i = 0; i < poolThreads; ++i) {
        blockers.push_back(std::make_unique<SerialQueue>("orl.test.blocker" + std::to_string(i)));
        blockers.back()->async([&] {
            if (++started == poolThreads) allStarted.set_value();
            gateOpen.wait();
            target.sync([&] { log.push_back("sync"); });
            if (++finished == poolThreads) allFinished.set_value();
        });
    }
    std::future<void> up = allStarted.get_future();
    ASSERT_TRUE(ready(up)); // now every pool thread waits on the gate
    target.async([&] { log.push_back("first"); });
    gate.set_value();
    std::future<void> done = allFinished.get_future();
    ASSERT_TRUE(ready(done));
    target.sync([] {});

    ASSERT_EQ(log.size(), poolThreads + 1);
    EXPECT_EQ(log.front(), "first");
}

TEST(SerialQueue, SyncExceptionReachesTheCallerAndTheQueueGoesOn) {
    SerialQueue queue("orl.test.throw");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("sync failure"); }), std::runtime_error);
    int value = 0;
    queue.async([&] { value = 1; });
    queue.sync([&] { value += 1; });
    EXPECT_EQ(value, 2);
}

TEST(SerialQueue, PendingWorkRunsAfterTheQueueIsDestroyed) {
    auto queue = std::make_unique<SerialQueue>("orl.test.pending");
    std::promise<void> gate, done;
    std::shared_future<void> gateOpen = gate.get_future().share();
    std::vector<int> ran; // touched only by the queue's items, then read after `done`
    queue->async([&] { gateOpen.wait(); });
    for (int i = 0; i < 100; ++i)
        queue->async([&ran, i] { ran.push_back(i); });
    queue->async([&] { done.set_value(); });
    queue.reset();
    gate.set_value();
    std::future<void> finished = done.get_future();
    ASSERT_TRUE(ready(finished));
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(ran[i], i);

    // Work may also destroy the queue that runs it.
    auto self = std::make_unique<SerialQueue>("orl.test.self");
    self->async([] {});
    self->sync([&] { self.reset(); });
    EXPECT_EQ(self, nullptr);
}

TEST(SerialQueue, IsCurrentOnlyInsideItsWork) {
    SerialQueue outer("orl.test.outer"), inner("orl.test.inner");
    EXPECT_EQ(outer.label(), "orl.test.outer");
    EXPECT_FALSE(outer.isCurrent());
    std::promise<std::vector<bool>> seen;
    outer.async([&] {
        std::vector<bool> v{outer.isCurrent(), inner.isCurrent()};
        inner.sync([&] {
            v.push_back(outer.isCurrent());
            v.push_back(inner.isCurrent());
        });
        v.push_back(inner.isCurrent());
        seen.set_value(v);
    });
    std::future<std::vector<bool>> f = seen.get_future();
    ASSERT_EQ(f.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<bool>{true, false, true, true, false}));
    EXPECT_FALSE(outer.isCurrent());
    EXPECT_FALSE(inner.isCurrent());
}

// trySync takes a free turn at once (running the async work queued before it first, in order),
// and refuses without waiting or running anything while the turn is held elsewhere or when the
// caller already runs work of the queue.
TEST(SerialQueue, TrySyncRunsOnlyWhenTheTurnIsFree) {
    SerialQueue queue("orl.test.trysync");
    std::vector<int> log; // ordered by the queue only
    std::promise<void> holding, letGo;
    std::shared_future<void> letGoFuture = letGo.get_future().share();
    queue.async([&] {
        log.push_back(1);
        holding.set_value();
        letGoFuture.wait();
    });
    std::future<void> held = holding.get_future();
    ASSERT_TRUE(ready(held));
    bool ranWhileHeld = false;
    EXPECT_FALSE(queue.trySync([&] { ranWhileHeld = true; }));
    EXPECT_FALSE(ranWhileHeld);
    letGo.set_value();

    queue.sync([] {}); // the holder has finished
    // The pool may be running item 2 when trySync looks (then it refuses): whenever it runs, item 2
    // has run before it, and inside it a nested trySync refuses.
    queue.async([&] { log.push_back(2); });
    bool nestedResult = true, ran = false;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!ran && std::chrono::steady_clock::now() < deadline) {
        ran = queue.trySync([&] {
            log.push_back(3);
            nestedResult = queue.trySync([] {});
        });
        if (!ran) std::this_thread::yield();
    }
    EXPECT_TRUE(ran);
    EXPECT_FALSE(nestedResult);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

// Death tests fork after the pool's threads exist: re-run the statement in a fresh process.
class SerialQueueDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SerialQueueDeathTest, SyncFromItsOwnWorkAbortsNamingTheQueue) {
    EXPECT_DEATH(
        {
            SerialQueue queue("orl.test.self-sync");
            queue.sync([&] { queue.sync([] {}); });
        },
        "deadlock: SerialQueue::sync called on queue \"orl.test.self-sync\"");
    // Through a chain of nested sync() calls on another queue.
    EXPECT_DEATH(
        {
            SerialQueue a("orl.test.a");
            SerialQueue b("orl.test.b");
            a.sync([&] { b.sync([&] { a.sync([] {}); }); });
        },
        "queue \"orl.test.a\"");
    // From async work on the pool.
    EXPECT_DEATH(
        {
            SerialQueue queue("orl.test.async-self-sync");
            std::promise<void> never;
            queue.async([&] { queue.sync([] {}); });
            never.get_future().wait_for(kTimeout);
        },
        "queue \"orl.test.async-self-sync\"");
}

TEST_F(SerialQueueDeathTest, ExceptionEscapingAsyncWorkTerminates) {
    EXPECT_DEATH(
        {
            SerialQueue queue("orl.test.async-throw");
            std::promise<void> never;
            queue.async([] { throw std::runtime_error("escaped from async work"); });
            never.get_future().wait_for(kTimeout);
        },
        "escaped from async work");
}

} // namespace
