// The registry of shared writable containers: synchronizedContainerForCodeIdentity and
// synchronizedContainerForSigningId of ORLMutableContainer, and ORLContainerInfo, its entries.
//
// Every lookup, insertion and removal runs on one serial queue, "containerInfoQueue"; the
// dictionary is touched nowhere else, so it needs no other lock. The entries' counts are atomic:
// they rise and reach zero only on that queue, and a release that is not an entry's last counts
// down on the caller's thread (see release). The callables run on their entry's serial queue, through
// SerialQueue::sync, on the requesting thread.
#include "mutable/ORLMutableContainerSynchronization.h"
#include "mutable/ORLContainerInfo.h"

#include <orl/CodeIdentity.h>
#include <orl/ContainerRegistry.h>
#include <orl/ORLContainerErrors.h>
#include <orl/Path.h>

#include "platform/LogFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace orl::registry {

namespace {

// A key with its hash, computed before the registry queue's turn is taken, so that the lookup
// under the turn only compares.
struct HashedKey {
    const std::string &key;
    size_t hash;
    explicit HashedKey(const std::string &k) : key(k), hash(std::hash<std::string>{}(k)) {}
};
struct KeyHash {
    using is_transparent = void;
    size_t operator()(const std::string &key) const { return std::hash<std::string>{}(key); }
    size_t operator()(const HashedKey &key) const { return key.hash; }
};
struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string &a, const std::string &b) const { return a == b; }
    bool operator()(const HashedKey &a, const std::string &b) const { return a.key == b; }
    bool operator()(const std::string &a, const HashedKey &b) const { return a == b.key; }
};

using Dictionary = std::unordered_map<std::string, std::shared_ptr<ORLContainerInfo>, KeyHash, KeyEqual>;

// Made once and never destroyed: releases may still be queued when the process exits.
SerialQueue *containerInfoQueue = nullptr;
Dictionary *containerInfoDictionary = nullptr;
std::once_flag initializeOnce;

void initialize() {
    std::call_once(initializeOnce, [] {
        containerInfoQueue = new SerialQueue("containerInfoQueue");
        containerInfoDictionary = new Dictionary();
    });
    ORL_REGISTRY_ASSERT(containerInfoQueue != nullptr, "containerInfoQueue != NULL");
    ORL_REGISTRY_ASSERT(containerInfoDictionary != nullptr, "containerInfoDictionary != NULL");
}

const std::string &basePath(const ORLContainerInfo &info) {
    return info.container()->containerPath();
}

// Gives back one use of `info` once its callable has returned.
//
// A use that is not the entry's last is given back right here, on the caller's thread, by an
// atomic count-down that never goes below one (ORLContainerInfo::releaseSharedUse): it needs
// neither the registry's turn nor a pool thread, so contended requests for one key wait for that
// turn once each, for their lookup. The last use is queued on the registry queue instead, which
// counts down and, at zero, erases the entry; the count is looked at again there, since a request
// may have taken the entry meanwhile. Only the registry queue takes the count to zero or raises
// it, so an entry erased there has no user and cannot gain one.
//
// The entry is passed by pointer: the dictionary owns every registered entry while its count is
// above zero, and a release is queued only for a use that was counted, so the entry is alive until
// its release runs (the last one erases it, which destroys it). The work captures one pointer, so
// queueing it allocates nothing and running it touches no shared_ptr count under the turn.
void release(ORLContainerInfo *info) {
    // Once this use is given back, another thread's last release may drop the entry at any moment:
    // what the log line shows of it is read before.
    const bool logging = log::isDebugEnabled();
    const std::string path = logging ? basePath(*info) : std::string();
    if (const uint64_t count = info->releaseSharedUse()) {
        if (logging)
            log::debug("Decremented refcount ({}) for ContainerInfo ({}): {}", count, fmt::ptr(info), path);
        return;
    }
    containerInfoQueue->async([info] {
        const uint64_t count = info->decrementRefCount();
        log::debug("Decremented refcount ({}) for ContainerInfo ({}): {}", count, fmt::ptr(info),
                   basePath(*info));
        if (count == 0) {
            auto it = containerInfoDictionary->find(info->queue().label());
            if (it != containerInfoDictionary->end() && it->second.get() == info)
                containerInfoDictionary->erase(it);
        }
    });
}

// Gives the use back when it goes out of scope, also when the callable throws.
class ReleaseOnExit {
  public:
    explicit ReleaseOnExit(ORLContainerInfo *info) : _info(info) {}
    ~ReleaseOnExit() { release(_info); }
    ReleaseOnExit(const ReleaseOnExit &) = delete;
    ReleaseOnExit &operator=(const ReleaseOnExit &) = delete;

  private:
    ORLContainerInfo *_info;
};

template <typename Open>
void runRequest(const std::string &key, Form form, const Open &open, SynchronizedContainerBlock block) {
    initialize();
    // The assertion below runs in a lambda, whose own __func__ is "operator()".
    const char *const function = __func__;
    const HashedKey hashedKey(key);
    // The registered entry whose use this request took (owned by the dictionary, see release), or
    // a new entry that came with an error and was not registered.
    ORLContainerInfo *entry = nullptr;
    std::shared_ptr<ORLContainerInfo> info;
    ErrorRef error;
    containerInfoQueue->sync([&] {
        auto it = containerInfoDictionary->find(hashedKey);
        if (it != containerInfoDictionary->end()) {
            entry = it->second.get();
            const uint64_t count = entry->incrementRefCount();
            log::debug("Incremented refcount ({}) for ContainerInfo ({}): {}", count, fmt::ptr(entry),
                       basePath(*entry));
            return;
        }
        auto container = open(&error);
        if (!container) return;
        info = ORLContainerInfo::make(std::move(container), key);
        if (info == nullptr) assertionFailed(function, __LINE__, "infoForContainerId != nil");
        log::debug("Created new ContainerInfo ({}) refcount ({}): {}", fmt::ptr(info.get()), info->refCount(),
                   basePath(*info));
        if (!error) {
            entry = info.get();
            containerInfoDictionary->emplace(key, std::move(info));
            return;
        }
        // A container that came with an error is handed to nobody: its use is given back at once
        // instead of pinning it for the life of the process, and it is never registered.
        const uint64_t count = info->decrementRefCount();
        log::debug("Decremented refcount ({}) for ContainerInfo ({}): {}", count, fmt::ptr(info.get()),
                   basePath(*info));
    });

    if (error && info) {
        if (form == Form::CodeIdentity) {
            const auto &container = *info->container();
            const std::string shown = container.containerPath().empty()
                                          ? fmt::format("No container for container identifier: {}", key)
                                          : container.sanitizedPath(container.containerPath());
            ORLContainerErrorsUpdateError(
                &error, fmt::format("Have both error object and new container ({})", shown));
        }
        info.reset(); // dropped here, on the caller's thread, before the callable runs
        block(error, nullptr);
        return;
    }
    if (error) {
        block(error, nullptr);
        return;
    }
    if (entry) {
        // The use is given back once the callable's turn on the entry's queue has ended (also when
        // the callable throws): the release may drop the entry, and with it that queue, so it must
        // not run while this thread is still inside the queue. It also keeps the entry's turn short.
        ReleaseOnExit releaseAfterwards(entry);
        entry->queue().sync([&] { block(nullptr, entry->container()); });
        return;
    }
    ErrorRef nilError;
    containerSetError(&nilError, kPOSIXErrorDomain, ENOTSUP,
                      form == Form::CodeIdentity
                          ? fmt::format("NIL container info object with no error description for {}", key)
                          : fmt::format("NIL container info with no error description for {}", key));
    block(nilError, nullptr);
}

} // namespace

std::string keyForSigningId(std::string signingId) {
    const auto volume = ORLContainer::currentPersonaVolume();
    if (!volume || volume->empty()) return signingId;
    return fmt::format("{};{}", signingId, path::lastComponent(*volume));
}

void runSynchronized(const std::string &key, Form form,
                     const std::function<std::shared_ptr<ORLMutableContainer>(ErrorRef *)> &open,
                     SynchronizedContainerBlock block) {
    runRequest(key, form, open, block);
}

size_t size() {
    initialize();
    size_t result = 0;
    containerInfoQueue->sync([&] { result = containerInfoDictionary->size(); });
    return result;
}

std::optional<uint64_t> refCount(const std::string &key) {
    initialize();
    std::optional<uint64_t> result;
    containerInfoQueue->sync([&] {
        auto it = containerInfoDictionary->find(key);
        if (it != containerInfoDictionary->end()) result = it->second->refCount();
    });
    return result;
}

bool retainUse(const std::string &key) {
    initialize();
    bool found = false;
    containerInfoQueue->sync([&] {
        auto it = containerInfoDictionary->find(key);
        if (it == containerInfoDictionary->end()) return;
        it->second->incrementRefCount();
        found = true;
    });
    return found;
}

void releaseUse(const std::string &key) {
    initialize();
    ORLContainerInfo *entry = nullptr;
    containerInfoQueue->sync([&] {
        auto it = containerInfoDictionary->find(key);
        if (it != containerInfoDictionary->end()) entry = it->second.get();
    });
    if (entry) release(entry);
}

void assertionFailed(const char *function, int line, const char *expression) noexcept {
    const std::string message = fmt::format("{}: ORLMutableContainerSynchronization:{}: failed assertion: {}",
                                            function, line, expression);
    log::error("{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace orl::registry

size_t orl::synchronizedContainerRegistrySize() {
    return orl::registry::size();
}

// ---- ORLContainerInfo ----

std::shared_ptr<ORLContainerInfo> ORLContainerInfo::make(std::shared_ptr<ORLMutableContainer> container,
                                                         const std::string &queueName) {
    std::shared_ptr<ORLContainerInfo> info(new ORLContainerInfo());
    info->initWithMutableContainer(std::move(container), queueName);
    return info;
}

void ORLContainerInfo::initWithMutableContainer(std::shared_ptr<ORLMutableContainer> container,
                                                const std::string &queueName) {
    _refCount = 1;
    _container = std::move(container);
    _queue = std::make_unique<orl::SerialQueue>(queueName);
    ORL_REGISTRY_ASSERT(_queue != nullptr, "_queue != NULL");
}

ORLContainerInfo::~ORLContainerInfo() {
    orl::log::debug("deallocating ContainerInfo object {}, {}", fmt::ptr(this),
                    _container ? _container->containerPath() : std::string());
    ORL_REGISTRY_ASSERT(_refCount == 0, "_refCount == 0");
}

// ---- Entry points ----

void ORLMutableContainer::synchronizedContainerForCodeIdentity(
    const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeDirectory,
    ORLMutableContainerOptions options, orl::SynchronizedContainerBlock block) {
    const std::string key =
        orl::registry::keyForSigningId(codeIdentity ? codeIdentity->signingIdentifier() : std::string());
    orl::registry::runRequest(
        key, orl::registry::Form::CodeIdentity,
        [&](ErrorRef *error) {
            return containerForCodeIdentity(codeIdentity, homeDirectory, options, error);
        },
        block);
}

void ORLMutableContainer::synchronizedContainerForSigningId(const std::string &signingId,
                                                            const std::optional<std::string> &homeDirectory,
                                                            orl::SynchronizedContainerBlock block) {
    const std::string key = orl::registry::keyForSigningId(signingId);
    orl::registry::runRequest(
        key, orl::registry::Form::SigningId,
        [&](ErrorRef *error) { return containerForSigningId(signingId, homeDirectory, error); }, block);
}
