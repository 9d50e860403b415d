// ORLContainerInfo: one entry of the registry of shared writable containers: the open container,
// the entry's own serial queue (labelled with the registry key) on which the callables of its
// key run one at a time, and the number of callers that have taken the entry and not yet
// released it. Library-internal: only the registry (ORLMutableContainerSynchronization.cpp, where
// it is defined) makes, counts and drops entries.
//
// Thread-safety: container() and queue() are set before the entry is shared and never change, so
// they may be read from any thread. The count is atomic. It rises only on the registry queue
// (incrementRefCount), and it reaches zero only there (decrementRefCount); releaseSharedUse, which
// gives back a use that is not the last one, may run on any thread without the registry's turn:
// it never takes the count below one, so an entry cannot be dropped by it, and an entry seen at
// zero on the registry queue has no user left and none can come.
#pragma once

#include <orl/ORLMutableContainer.h>
#include <orl/SerialQueue.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class ORLContainerInfo {
  public:
    // An entry holding `container`, with a count of 1 and a new serial queue labelled
    // `queueName`. Never fails; the process aborts if the queue cannot be made ("_queue != NULL").
    static std::shared_ptr<ORLContainerInfo> make(std::shared_ptr<ORLMutableContainer> container,
                                                  const std::string &queueName);
    // Logs "deallocating ContainerInfo object <p>, <container path>" at debug level and aborts
    // unless the count is zero ("_refCount == 0").
    ~ORLContainerInfo();
    ORLContainerInfo(const ORLContainerInfo &) = delete;
    ORLContainerInfo &operator=(const ORLContainerInfo &) = delete;

    const std::shared_ptr<ORLMutableContainer> &container() const { return _container; }
    orl::SerialQueue &queue() const { return *_queue; }
    uint64_t refCount() const { return _refCount.load(std::memory_order_acquire); }

    // Change the count by one and return the new value. On the registry queue only.
    uint64_t incrementRefCount() { return _refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint64_t decrementRefCount() { return _refCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    // Gives back one use when the count is above one and returns the new count; returns 0, and
    // changes nothing, when this would be the last use (its release then belongs on the registry
    // queue, which may drop the entry). From any thread.
    uint64_t releaseSharedUse() {
        uint64_t count = _refCount.load(std::memory_order_relaxed);
        while (count > 1)
            if (_refCount.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                                std::memory_order_relaxed))
                return count - 1;
        return 0;
    }

  private:
    ORLContainerInfo() = default;
    void initWithMutableContainer(std::shared_ptr<ORLMutableContainer> container,
                                  const std::string &queueName);

    std::atomic<uint64_t> _refCount{0};
    std::shared_ptr<ORLMutableContainer> _container;
    std::unique_ptr<orl::SerialQueue> _queue;
};
