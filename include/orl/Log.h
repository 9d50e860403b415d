// The system log: one facade with the levels debug, info, default and error, and replaceable
// sinks. The default sink writes to the journal; orlctl --verbose uses the stderr sink; tests use
// the capture sink to assert the exact lines the library writes.
//
// Thread-safety: every function may be called from any thread. Installing a sink while other
// threads log is safe: each message goes to either the old or the new sink.
#pragma once

#include <orl/Export.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orl::log {

// The levels, least important first.
enum class Level { Debug, Info, Default, Error };

// "debug", "info", "default" or "error".
ORL_EXPORT const char *levelName(Level level);

// Where log messages go: one call a message, from any thread.
class ORL_EXPORT Sink {
  public:
    virtual ~Sink();
    // Takes one message; must not throw.
    virtual void write(Level level, std::string_view message) = 0;
};

// Writes to the systemd journal with priorities debug, info, notice and err.
ORL_EXPORT std::shared_ptr<Sink> journalSink();
// Writes "orl[<level>]: <message>" lines to standard error.
ORL_EXPORT std::shared_ptr<Sink> stderrSink();

// Keeps every message in memory.
class ORL_EXPORT CaptureSink : public Sink {
  public:
    // One message as it was written.
    struct Entry {
        Level level;         // its level
        std::string message; // its text
    };
    // Keeps the message.
    void write(Level level, std::string_view message) override;
    // Every message kept so far, oldest first.
    std::vector<Entry> entries() const;
    // Whether some message at `level` equals `message` exactly.
    bool contains(Level level, std::string_view message) const;
    // Whether some message contains `fragment`.
    bool containsFragment(std::string_view fragment) const;
    void clear();

  private:
    mutable std::mutex _mutex;
    std::vector<Entry> _entries;
};

// Installs the process-wide sink; null restores the journal sink. Returns the previous sink.
ORL_EXPORT std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);
// Debug messages are dropped unless debug logging is enabled (off by default; on when the
// environment variable ORL_LOG_DEBUG is "1" at first use).
ORL_EXPORT void setDebugEnabled(bool enabled);
ORL_EXPORT bool isDebugEnabled();

// Writes `message` at `level` to the sink (a debug message only while debug logging is on).
ORL_EXPORT void write(Level level, std::string_view message);

// Installs a capture sink with debug logging on for the lifetime of the object; restores the
// previous sink and debug setting afterwards. For tests.
class ORL_EXPORT ScopedCapture {
  public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture &) = delete;
    ScopedCapture &operator=(const ScopedCapture &) = delete;
    // The capture sink installed for this object's lifetime.
    CaptureSink &sink() { return *_sink; }

  private:
    std::shared_ptr<CaptureSink> _sink;
    std::shared_ptr<Sink> _previous;
    bool _previousDebug;
};

} // namespace orl::log
