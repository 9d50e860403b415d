// ORLContainerInfo: one entry of the registry of shared writable containers: the open container,
// the entry's own serial queue (labelled with the registry key) on which the callables of its
// key run one at a time, and the number of callers that have taken the entry and not yet
// released it. Library-internal: only the registry (ORLMutableContainerSynchronization.cpp, where
// it is defined) makes, counts and drops entries.
//
// Thread-safety: container() and queue() are set before the entry is shared and never change, so
// they may be read from any thread. The count is not atomic: incrementRefCount,
// decrementRefCount and refCount run only on the registry queue, which orders them.
#pragma once

#include <orl/ORLMutableContainer.h>
#include <orl/SerialQueue.h>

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
    uint64_t refCount() const { return _refCount; }

    // Change the count by one and return the new value.
    uint64_t incrementRefCount() { return ++_refCount; }
    uint64_t decrementRefCount() { return --_refCount; }

  private:
    ORLContainerInfo() = default;
    void initWithMutableContainer(std::shared_ptr<ORLMutableContainer> container,
                                  const std::string &queueName);

    uint64_t _refCount = 0;
    std::shared_ptr<ORLMutableContainer> _container;
    std::unique_ptr<orl::SerialQueue> _queue;
};
