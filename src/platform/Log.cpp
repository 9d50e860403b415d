/*
 * Hands each log message to the one sink installed in a process-wide state, which starts out as
 * the journal sink. The free function write() drops debug messages while the debug flag is off,
 * copies the sink pointer under the state's mutex and calls the sink after releasing it. Sinks can
 * therefore be entered by several threads at once, and those that share data between calls lock a
 * mutex of their own. setSink() returns the sink it replaced, which ScopedCapture keeps so that it
 * can put it back when the capture ends.
 */
#include <orl/Log.h>

#include "platform/Systemd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace orl::log {

Sink::~Sink() = default;

const char *levelName(Level level) {
    switch (level) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Default:
        return "default";
    case Level::Error:
        return "error";
    }
    // Reached by a value that matches no case, such as an integer cast to Level.
    return "?";
}

namespace {

class JournalSink final : public Sink {
  public:
    void write(Level level, std::string_view message) override {
        int priority = LOG_NOTICE;
        switch (level) {
        case Level::Debug:
            priority = LOG_DEBUG;
            break;
        case Level::Info:
            priority = LOG_INFO;
            break;
        case Level::Default:
            priority = LOG_NOTICE;
            break;
        case Level::Error:
            priority = LOG_ERR;
            break;
        }
        std::string text = "MESSAGE=";
        text += message;
        // Large enough for a one-digit priority: "PRIORITY=3" for an error takes 10 characters and
        // the terminator.
        char priorityField[16];
        std::snprintf(priorityField, sizeof priorityField, "PRIORITY=%d", priority);
        static const char kIdentifier[] = "SYSLOG_IDENTIFIER=orl-containers";
        // The entries point into the buffers above, which must stay alive and unchanged until the
        // send returns. Lengths are explicit and leave out the terminating NUL.
        struct iovec fields[] = {
            {text.data(), text.size()},
            {priorityField, std::strlen(priorityField)},
            {const_cast<char *>(kIdentifier), sizeof kIdentifier - 1},
        };
        // Without libsystemd the message goes to syslog instead.
        if (systemd::journalSendv(fields, 3) == -ENOSYS)
            syslog(priority, "orl-containers: %.*s", static_cast<int>(message.size()), message.data());
    }
};

class StderrSink final : public Sink {
  public:
    void write(Level level, std::string_view message) override {
        std::string line = "orl[";
        line += levelName(level);
        line += "]: ";
        line += message;
        line += '\n';
        // The line is complete before the lock is taken and goes out in one fwrite, so lines from
        // different threads do not mix.
        std::lock_guard lock(_mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

  private:
    std::mutex _mutex;
};

struct State {
    std::mutex mutex;
    std::shared_ptr<Sink> sink;
    std::atomic<bool> debug{false};
    State() {
        const char *env = std::getenv("ORL_LOG_DEBUG");
        // Read once, when the state is first used. The value must be exactly "1"; "true" or "01"
        // leaves debug off.
        debug = env && std::strcmp(env, "1") == 0;
        sink = journalSink();
    }
};

// The state and the sinks live until the process ends: threads that outlive main (a file monitor,
// the shared pool) may still log while static objects are destroyed.
State &state() {
    static State *s = new State;
    return *s;
}

} // namespace

std::shared_ptr<Sink> journalSink() {
    static auto *sink = new std::shared_ptr<Sink>(std::make_shared<JournalSink>());
    return *sink;
}

std::shared_ptr<Sink> stderrSink() {
    static auto *sink = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
    return *sink;
}

void CaptureSink::write(Level level, std::string_view message) {
    std::lock_guard lock(_mutex);
    // The text is copied because the view may not outlive the call.
    _entries.push_back({level, std::string(message)});
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
    std::lock_guard lock(_mutex);
    return _entries;
}

bool CaptureSink::contains(Level level, std::string_view message) const {
    std::lock_guard lock(_mutex);
    for (auto &e : _entries)
        if (e.level == level && e.message == message) return true;
    return false;
}

bool CaptureSink::containsFragment(std::string_view fragment) const {
    std::lock_guard lock(_mutex);
    for (auto &e : _entries)
        if (e.message.find(fragment) != std::string::npos) return true;
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(_mutex);
    _entries.clear();
}

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
    auto &s = state();
    // Null selects the journal sink, so the installed sink is never null and write() need not
    // check it.
    if (!sink) sink = journalSink();
    std::lock_guard lock(s.mutex);
    // After the swap the parameter holds the previous sink, which is returned to the caller.
    std::swap(s.sink, sink);
    return sink;
}

void setDebugEnabled(bool enabled) {
    state().debug = enabled;
}
bool isDebugEnabled() {
    return state().debug;
}

void write(Level level, std::string_view message) {
    auto &s = state();
    if (level == Level::Debug && !s.debug) return;
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(s.mutex);
        sink = s.sink;
    }
    // Called without the state's lock, so a sink may itself log or call setSink() without
    // deadlock. The local reference keeps the sink alive if another thread replaces it meanwhile.
    sink->write(level, message);
}

ScopedCapture::ScopedCapture() : _sink(std::make_shared<CaptureSink>()), _previousDebug(isDebugEnabled()) {
    _previous = setSink(_sink);
    setDebugEnabled(true);
}

// Restores what the constructor found, so nested captures must end in reverse order; otherwise the
// later destructor reinstalls the sink of a capture that has already ended.
ScopedCapture::~ScopedCapture() {
    setSink(_previous);
    setDebugEnabled(_previousDebug);
}

} // namespace orl::log
