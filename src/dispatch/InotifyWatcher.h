// InotifyWatcher: the process's one inotify instance and the one thread that reads it. File
// monitors subscribe to the raw events of a path here; the watcher routes each event to the
// subscribers of its watch descriptor.
//
// The instance is made on first subscription (retried on the next one when it fails) and lives
// until the process ends, its reader thread with it; both are leaked on purpose. Watches on the
// same inode share one descriptor, whose mask is the union of the subscribers' masks (subscribers
// therefore see event bits they did not ask for and must ignore them).
//
// Callbacks run on the reader thread, outside every lock of the watcher, and must return quickly
// (post the work elsewhere). A callback may still be called once after unsubscribe() returns,
// when the reader had already picked it up.
//
// Thread-safety: subscribe and unsubscribe may be called from any thread, callbacks included.
#pragma once

#include <orl/HostError.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orl {

class InotifyWatcher {
  public:
    // Receives the event mask (IN_*), or IN_Q_OVERFLOW when events were lost.
    using Callback = std::function<void(uint32_t mask)>;

    static InotifyWatcher &shared();

    // Watches `path` (symbolic links followed) for the events in `mask`. With a non-empty `name`
    // (for a directory) only events about the entry `name` in it, and events about the directory
    // itself, reach `callback`. Returns a token for unsubscribe, or 0 with a POSIX-domain error
    // when the inotify instance or the watch cannot be made.
    uint64_t subscribe(const std::string &path, uint32_t mask, std::string name, Callback callback,
                       ErrorRef *error = nullptr);
    // Ends a subscription; removes the kernel watch with its last subscriber. Unknown tokens and
    // watches that the kernel already dropped are ignored.
    void unsubscribe(uint64_t token);

    InotifyWatcher(const InotifyWatcher &) = delete;
    InotifyWatcher &operator=(const InotifyWatcher &) = delete;

  private:
    InotifyWatcher() = default;
    ~InotifyWatcher() = delete; // leaked on purpose
    bool startLocked(ErrorRef *error);
    void readLoop();
    void dispatch(const char *buffer, size_t length);

    struct Subscriber {
        std::string name;
        Callback callback;
    };
    std::mutex _mutex;
    int _fd = -1;
    uint64_t _nextToken = 1;
    std::unordered_map<int, std::map<uint64_t, Subscriber>> _watches; // by watch descriptor
    std::unordered_map<uint64_t, int> _tokens;                        // token -> watch descriptor
};

} // namespace orl
