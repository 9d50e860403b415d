/*
 * Shares one inotify descriptor among many subscribers. subscribe() opens the descriptor and
 * starts the reader thread when needed, then files the callback under its watch descriptor in
 * _watches and under its token in _tokens. The thread loops in readLoop() and passes each filled
 * buffer to dispatch(), which picks the matching callbacks under _mutex and calls them after
 * releasing it. The two maps must change together, since unsubscribe() goes from token to
 * descriptor to subscriber.
 */
#include "dispatch/InotifyWatcher.h"

#include "platform/LogFormat.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orl {

InotifyWatcher &InotifyWatcher::shared() {
    static InotifyWatcher *watcher = new InotifyWatcher; // leaked on purpose, see the header
    return *watcher;
}

bool InotifyWatcher::startLocked(ErrorRef *error) {
    if (_fd >= 0) return true;
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return storeError(error, HostError::posix(errno, "inotify_init1 failed"));
    // Stored before the thread exists, because readLoop() reads _fd without taking the lock.
    _fd = fd;
    try {
        std::thread([this] { readLoop(); }).detach();
    } catch (const std::system_error &e) {
        close(fd);
        // Back to the unopened state, so the next subscribe() tries again from the beginning.
        _fd = -1;
        return storeError(error,
                          HostError::posix(e.code().value(), "cannot start the inotify reader thread"));
    }
    return true;
}

uint64_t InotifyWatcher::subscribe(const std::string &path, uint32_t mask, std::string name,
                                   Callback callback, ErrorRef *error) {
    std::lock_guard lock(_mutex);
    if (!startLocked(error)) return 0;
    // IN_MASK_ADD: another subscriber may watch the same inode with other bits.
    int wd = inotify_add_watch(_fd, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) {
        storeError(error, HostError::posix(errno, "inotify_add_watch failed", path));
        return 0;
    }
    // Tokens count up from 1, which leaves 0 free to mean failure. The lock is still held, so an
    // event on the new watch cannot be dispatched before its subscriber is stored.
    uint64_t token = _nextToken++;
    _watches[wd].emplace(token, Subscriber{std::move(name), std::move(callback)});
    _tokens.emplace(token, wd);
    return token;
}

void InotifyWatcher::unsubscribe(uint64_t token) {
    Subscriber removed; // destroyed after the lock is released
    std::lock_guard lock(_mutex);
    auto t = _tokens.find(token);
    if (t == _tokens.end()) return;
    int wd = t->second;
    _tokens.erase(t);
    auto w = _watches.find(wd);
    if (w == _watches.end()) return;
    auto s = w->second.find(token);
    if (s != w->second.end()) {
        removed = std::move(s->second);
        w->second.erase(s);
    }
    if (w->second.empty()) {
        // Erased before the kernel watch is removed, so events for it still waiting to be read
        // find no entry and are skipped.
        _watches.erase(w);
        inotify_rm_watch(_fd, wd); // its IN_IGNORED finds no subscriber
    }
}

void InotifyWatcher::readLoop() {
    pthread_setname_np(pthread_self(), "orl-inotify");
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::error("Reading the inotify instance failed: {}; file monitors stop reporting",
                       std::strerror(errno));
            return;
        }
        dispatch(buffer, static_cast<size_t>(n));
    }
}

void InotifyWatcher::dispatch(const char *buffer, size_t length) {
    std::vector<std::pair<Callback, uint32_t>> calls;
    {
        std::lock_guard lock(_mutex);
        for (size_t offset = 0; offset + sizeof(struct inotify_event) <= length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
            // Records vary in length: with a 16-byte header and a name padded to 16 bytes, the
            // next one starts 32 bytes on. An event without a name has len 0 and takes just the
            // header.
            offset += sizeof(struct inotify_event) + event->len;
            // An overflow belongs to no watch descriptor, so it must be handled before the lookup
            // and goes to each subscriber, whatever its name filter.
            if (event->mask & IN_Q_OVERFLOW) {
                for (auto &[wd, subscribers] : _watches)
                    for (auto &[token, s] : subscribers)
                        calls.emplace_back(s.callback, IN_Q_OVERFLOW);
                continue;
            }
            auto w = _watches.find(event->wd);
            if (w == _watches.end()) continue;
            // event->name is NUL-padded to event->len.
            std::string name = event->len ? std::string(event->name) : std::string();
            // Events without a name concern the watched object itself and pass the filter. For a
            // subscriber named "a", an event for "b" is skipped.
            for (auto &[token, s] : w->second)
                if (s.name.empty() || name.empty() || name == s.name)
                    calls.emplace_back(s.callback, event->mask);
            // Runs after the callbacks were collected, so subscribers still hear of the loss.
            // Erasing their tokens makes a later unsubscribe() return early and not touch a watch
            // the kernel has ended.
            if (event->mask & IN_IGNORED) {
                // The kernel dropped the watch (its inode is gone or its file system unmounted).
                for (auto &[token, s] : w->second)
                    _tokens.erase(token);
                _watches.erase(w);
            }
        }
    }
    // These are copies called without the lock, so a callback may subscribe or unsubscribe without
    // deadlock, and one unsubscribed in the meantime still exists while it is called.
    for (auto &[callback, mask] : calls)
        callback(mask);
}

} // namespace orl
