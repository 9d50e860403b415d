// FileMonitor: watches the file behind an open descriptor and reports its deletion, writes to it
// and its growth. The container schemas watch their resource files with it and reload on change.
//
// Events (bit values, combined in the mask given at creation and in each report):
//  - delete (1): the file is no longer at the path it had when the monitor started: it was
//    deleted, renamed away, or another file was put in its place (rename over it). Reported once
//    when the file leaves its path. While a file is held open the kernel reports such changes only
//    as an attribute change of the file, so the monitor also watches the parent directory for the
//    file's name and compares identities.
//  - write (2): the contents were written (or truncated).
//  - extend (4): the size grew since the last report.
// Events coalesce: one report may stand for several changes, and a report may carry a change that
// happened just before start(). Bits outside the mask are never reported.
//
// Delivery: the event handler runs on the monitor's serial queue (by default a queue of its own on
// the shared pool), so reports for one monitor never overlap. After cancel() no event handler
// starts; one that had already started may still be running. The cancel handler runs exactly
// once, on the same queue, after any running event handler has returned; after it, no event
// handler runs, and both handlers are released. Handlers may call cancel() on their own monitor
// and create and start new monitors. An exception escaping a handler ends the process (see
// SerialQueue).
//
// The descriptor is not owned: it must stay open until the cancel handler has run (closing it
// there is the usual pattern). Destroying the last reference to a monitor cancels it.
//
// Thread-safety: start() and cancel() may be called from any thread, handlers included; cancel()
// is idempotent and never waits.
#pragma once

#include <orl/HostError.h>
#include <orl/SerialQueue.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace orl {

enum FileMonitorEvent : unsigned {
    kFileMonitorEventDelete = 1,
    kFileMonitorEventWrite = 2,
    kFileMonitorEventExtend = 4,
};

class FileMonitor : public std::enable_shared_from_this<FileMonitor> {
  public:
    using EventHandler = std::function<void(unsigned events)>;
    using CancelHandler = std::function<void()>;

    // A monitor of `fd` for the events in `mask`, not yet started. `queue` is where the handlers
    // run; null gives the monitor a serial queue of its own. Never fails.
    static std::shared_ptr<FileMonitor> create(int fd, unsigned mask, EventHandler eventHandler,
                                               CancelHandler cancelHandler,
                                               std::shared_ptr<SerialQueue> queue = nullptr);
    ~FileMonitor();
    FileMonitor(const FileMonitor &) = delete;
    FileMonitor &operator=(const FileMonitor &) = delete;

    // Starts watching. Returns false with a POSIX-domain error when the descriptor is not open,
    // the path of the file cannot be read from /proc/self/fd, or the kernel refuses the watch; the
    // monitor then reports nothing, and cancel() still runs the cancel handler. When only the
    // parent directory cannot be watched the monitor starts anyway (a rename of the file away from
    // its path then goes unnoticed; deletion and replacement are still seen) and logs it at debug
    // level. Starting twice, or after cancel(), does nothing and returns true.
    bool start(ErrorRef *error = nullptr);

    // Stops the reports and queues the cancel handler; see above.
    void cancel();
    bool isCancelled() const { return _cancelled.load(); }

    int fileDescriptor() const { return _fd; }
    unsigned mask() const { return _mask; }

  private:
    FileMonitor(int fd, unsigned mask, EventHandler eventHandler, CancelHandler cancelHandler,
                std::shared_ptr<SerialQueue> queue);
    enum class Source { File, Directory };
    std::function<void(uint32_t)> callbackFor(Source source);
    void post(uint32_t changes);
    void deliver();
    unsigned observe(uint32_t changes);
    void cancelNow(std::shared_ptr<FileMonitor> keepAlive);

    const int _fd;
    const unsigned _mask;
    const std::shared_ptr<SerialQueue> _queue;
    EventHandler _eventHandler;   // used on _queue only
    CancelHandler _cancelHandler; // taken by the one cancellation
    std::atomic<bool> _cancelled{false};

    std::mutex _mutex; // guards the fields below
    bool _started = false;
    uint64_t _fileToken = 0;
    uint64_t _directoryToken = 0;
    uint32_t _pendingChanges = 0;
    bool _deliveryQueued = false;

    // What the last report saw. Set up by start() under _mutex, then used by deliveries only.
    std::string _path;
    dev_t _device = 0;
    ino_t _inode = 0;
    off_t _size = 0;
    struct timespec _modified = {};
    bool _atPath = false;
};

} // namespace orl
