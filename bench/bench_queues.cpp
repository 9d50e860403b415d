// Serial queues: the cost of a sync() on an idle queue against a bare mutex, and async throughput.
#include <orl/SerialQueue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

namespace {

void BM_MutexLockUnlock(benchmark::State &state) {
    std::mutex mutex;
    uint64_t counter = 0;
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        benchmark::DoNotOptimize(++counter);
    }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_SyncIdleQueue(benchmark::State &state) {
    orl::SerialQueue queue("bench.sync");
    uint64_t counter = 0;
    for (auto _ : state)
        queue.sync([&] { benchmark::DoNotOptimize(++counter); });
}
BENCHMARK(BM_SyncIdleQueue);

// One queue, `range(0)` submitters: each iteration queues 10,000 items per thread and waits for
// them with a sync().
void BM_AsyncThroughput(benchmark::State &state) {
    static orl::SerialQueue queue("bench.async");
    constexpr int kItems = 10000;
    static uint64_t counter = 0; // touched only on the queue
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i)
            queue.async([] { ++counter; });
        queue.sync([] { benchmark::DoNotOptimize(counter); });
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_AsyncThroughput)->Threads(1)->Threads(4)->UseRealTime();

// Every submitter has its own queue: the pool runs the queues side by side.
void BM_AsyncThroughputQueuePerThread(benchmark::State &state) {
    orl::SerialQueue queue("bench.async-own");
    constexpr int kItems = 10000;
    uint64_t counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i)
            queue.async([&counter] { ++counter; });
        queue.sync([&] { benchmark::DoNotOptimize(counter); });
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_AsyncThroughputQueuePerThread)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
