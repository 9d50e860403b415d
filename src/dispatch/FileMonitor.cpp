/*
 * Turns raw inotify events into delete, write and extend reports for one open file. start()
 * records a baseline of the file and subscribes to the inode and, if possible, its directory.
 * Watcher callbacks then go through post(), which merges change bits under _mutex and queues at
 * most one deliver(). That runs on the serial queue, where observe() compares the file with the
 * last baseline and replaces it. The events are therefore hints to look again, and the stat
 * results decide most of what is reported. Cancellation ends the subscriptions and queues the
 * cancel handler last.
 */
#include "dispatch/FileMonitor.h"

#include "dispatch/InotifyWatcher.h"
#include "platform/LogFormat.h"

#include <orl/Path.h>

#include <cerrno>
#include <climits>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

namespace {

// What the inotify events say happened, before the monitor looks at the file.
constexpr uint32_t kChangeModified = 1; // contents written through write(2) or truncated
constexpr uint32_t kChangeClosed = 2;   // a writer closed the file (mapped writes show only here)
constexpr uint32_t kChangeCheck = 4;    // links, names or attributes changed: check the path

constexpr uint32_t kFileWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kDirectoryWatchMask =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

uint32_t fileChanges(uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return kChangeModified | kChangeCheck; // events were lost: assume the worst
    uint32_t changes = 0;
    if (mask & IN_MODIFY) changes |= kChangeModified;
    if (mask & IN_CLOSE_WRITE) changes |= kChangeClosed;
    // The kernel sends IN_IGNORED and IN_UNMOUNT without their being in the watch mask, so they
    // are handled here although kFileWatchMask does not list them.
    if (mask & (IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) changes |= kChangeCheck;
    return changes;
}

uint32_t directoryChanges(uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return kChangeModified | kChangeCheck;
    // A watch shared with another subscriber can bring bits this monitor never asked for, such as
    // IN_ATTRIB on the directory. They give 0 here, which post() drops.
    constexpr uint32_t relevant = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
    return (mask & relevant) ? kChangeCheck : 0;
}

} // namespace

std::shared_ptr<FileMonitor> FileMonitor::create(int fd, unsigned mask, EventHandler eventHandler,
                                                 CancelHandler cancelHandler,
                                                 std::shared_ptr<SerialQueue> queue) {
    if (!queue) queue = std::make_shared<SerialQueue>("orl.file-monitor");
    return std::shared_ptr<FileMonitor>(
        new FileMonitor(fd, mask, std::move(eventHandler), std::move(cancelHandler), std::move(queue)));
}

FileMonitor::FileMonitor(int fd, unsigned mask, EventHandler eventHandler, CancelHandler cancelHandler,
                         std::shared_ptr<SerialQueue> queue)
    : _fd(fd), _mask(mask), _queue(std::move(queue)), _eventHandler(std::move(eventHandler)),
      _cancelHandler(std::move(cancelHandler)) {}

FileMonitor::~FileMonitor() {
    // No shared_ptr can be made from an object being destroyed, so nothing is passed to keep
    // alive. After an earlier cancel() this call does nothing.
    cancelNow(nullptr);
}

bool FileMonitor::start(ErrorRef *error) {
    std::lock_guard lock(_mutex);
    if (_started || _cancelled) return true;
    // Set before the steps that can fail, so a start() that failed is not tried again: a second
    // call returns true without watching.
    _started = true;

    struct stat st;
    if (fstat(_fd, &st) != 0) return storeError(error, HostError::posix(errno, "cannot monitor descriptor"));
    std::string fdPath = "/proc/self/fd/" + std::to_string(_fd);
    char buffer[PATH_MAX];
    ssize_t n = readlink(fdPath.c_str(), buffer, sizeof buffer - 1);
    if (n < 0)
        return storeError(error, HostError::posix(errno, "cannot read the path of the descriptor", fdPath));
    // readlink() does not terminate its result, so the length it returned has to be used.
    _path.assign(buffer, static_cast<size_t>(n));
    // The baseline must be complete before the first subscription. A callback that fires at once
    // blocks in post() on _mutex until start() returns, so no delivery can see half-set fields.
    _device = st.st_dev;
    _inode = st.st_ino;
    _size = st.st_size;
    _modified = st.st_mtim;
    struct stat atPath;
    // True when the path still leads to this very inode. For an unlinked file the link text is no
    // longer a usable path, hence the link count test. When false, no directory is watched and no
    // delete is reported unless the file later shows up at _path.
    _atPath = st.st_nlink > 0 && !_path.empty() && _path.front() == '/' &&
              stat(_path.c_str(), &atPath) == 0 && atPath.st_dev == _device && atPath.st_ino == _inode;

    // Watching through /proc/self/fd follows the link to the open inode itself, so the right file
    // is watched even if its name has meanwhile been given to another.
    _fileToken =
        InotifyWatcher::shared().subscribe(fdPath, kFileWatchMask, {}, callbackFor(Source::File), error);
    if (!_fileToken) return false;
    if (_atPath) {
        ErrorRef directoryError;
        _directoryToken = InotifyWatcher::shared().subscribe(path::deletingLastComponent(_path),
                                                             kDirectoryWatchMask, path::lastComponent(_path),
                                                             callbackFor(Source::Directory), &directoryError);
        if (!_directoryToken)
            log::debug("File monitor cannot watch the directory of {}: {}", _path, directoryError->summary());
    }
    return true;
}

std::function<void(uint32_t)> FileMonitor::callbackFor(Source source) {
    // Weak: the watcher must not keep a monitor alive.
    return [weak = weak_from_this(), source](uint32_t mask) {
        // The locked pointer keeps the monitor alive during post(). If the monitor is already
        // gone, the event is dropped.
        if (auto self = weak.lock())
            self->post(source == Source::File ? fileChanges(mask) : directoryChanges(mask));
    };
}

void FileMonitor::post(uint32_t changes) {
    if (!changes) return;
    std::lock_guard lock(_mutex);
    if (_cancelled) return;
    // Bits add up until the delivery takes them: a modify (1) followed by a close (2) before
    // deliver() runs arrives there as 3, in one report.
    _pendingChanges |= changes;
    if (_deliveryQueued) return; // the queued delivery will see these changes too
    _deliveryQueued = true;
    _queue->async([self = shared_from_this()] { self->deliver(); });
}

void FileMonitor::deliver() {
    uint32_t changes;
    {
        std::lock_guard lock(_mutex);
        // Bits and flag are reset together and before the file is examined. A change arriving
        // during observe() then queues another delivery instead of being lost.
        changes = _pendingChanges;
        _pendingChanges = 0;
        _deliveryQueued = false;
    }
    if (_cancelled) return;
    // observe() updates the baseline whatever the mask is. With mask 1, a growing write gives 2 |
    // 4 = 6, and 6 & 1 = 0 means the handler is not called.
    unsigned events = observe(changes) & _mask;
    if (events && !_cancelled && _eventHandler) _eventHandler(events);
}

unsigned FileMonitor::observe(uint32_t changes) {
    struct stat st;
    if (fstat(_fd, &st) != 0) return 0; // the descriptor was closed under the monitor: nothing to say
    struct stat atPath;
    bool atPathNow = st.st_nlink > 0 && stat(_path.c_str(), &atPath) == 0 && atPath.st_dev == _device &&
                     atPath.st_ino == _inode;
    unsigned events = 0;
    // Reported on the step from present to absent, so later deliveries stay silent about it. If
    // the file returns to its path, _atPath becomes true again and another departure is reported.
    if (_atPath && !atPathNow) events |= kFileMonitorEventDelete;
    _atPath = atPathNow;
    bool modified = st.st_mtim.tv_sec != _modified.tv_sec || st.st_mtim.tv_nsec != _modified.tv_nsec;
    // A close counts as a write when the modification time moved, so a writer that opened and
    // closed the file without changing it causes no report.
    if ((changes & kChangeModified) || ((changes & kChangeClosed) && modified))
        events |= kFileMonitorEventWrite;
    // Compared with the last delivery, not the start: 100, then 40, then 70 bytes gives extend at
    // 70 if the 40 was observed, but nothing if both changes fell into one delivery.
    if (st.st_size > _size) events |= kFileMonitorEventExtend;
    _size = st.st_size;
    _modified = st.st_mtim;
    return events;
}

void FileMonitor::cancel() {
    cancelNow(shared_from_this());
}

void FileMonitor::cancelNow(std::shared_ptr<FileMonitor> keepAlive) {
    // The exchange lets one caller through, so the tokens and the cancel handler are taken once
    // even when several threads cancel together.
    if (_cancelled.exchange(true)) return;
    uint64_t fileToken, directoryToken;
    CancelHandler handler;
    {
        // A start() under way holds this mutex, so its tokens are already stored when they are
        // read here; a start() that comes later sees _cancelled and subscribes to nothing.
        std::lock_guard lock(_mutex);
        fileToken = _fileToken;
        directoryToken = _directoryToken;
        _fileToken = _directoryToken = 0;
        handler = std::move(_cancelHandler);
    }
    if (fileToken) InotifyWatcher::shared().unsubscribe(fileToken);
    if (directoryToken) InotifyWatcher::shared().unsubscribe(directoryToken);
    // Behind any delivery already queued or running on the monitor's queue. From the destructor
    // there is no monitor left to keep; its event handler goes with it.
    _queue->async([handler = std::move(handler), keepAlive = std::move(keepAlive)]() mutable {
        if (handler) handler();
        // Releases the handler's captures here on the queue, before the event handler is dropped.
        handler = nullptr;
        if (keepAlive) keepAlive->_eventHandler = nullptr;
    });
}

} // namespace orl
