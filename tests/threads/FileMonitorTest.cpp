/*
 * Tests which events a FileMonitor reports for changes to a file, how cancelling behaves while
 * handlers run or threads compete, and whether a monitor can be replaced from its own event
 * handler. Handlers run on other threads and pass what they see to a Recorder, whose condition
 * variable the test thread waits on. Watched ties a descriptor, its monitor and its recorder
 * together and cleans up in that order of dependence. To show that something was not reported,
 * tests use the fixture's fence instead of sleeping for a fixed time.
 */
#include "dispatch/FileMonitor.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using orl::FileMonitor;
using orl::SerialQueue;

namespace {

constexpr auto kTimeout = 30s; // running out is a failure, not a slow machine
constexpr unsigned kAll =
    orl::kFileMonitorEventDelete | orl::kFileMonitorEventWrite | orl::kFileMonitorEventExtend;

// An ASSERT_ in here returns from this helper alone; the caller carries on after a failure.
void appendTo(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// What one monitor reported, shared with its handlers.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<unsigned> events;
    int cancels = 0;
    bool eventAfterCancel = false;

    void event(unsigned e) {
        std::lock_guard lock(mutex);
        // cancelled() takes the same lock, so a report that arrives after the cancel handler has
        // counted itself is certain to be noticed.
        if (cancels) eventAfterCancel = true;
        events.push_back(e);
        changed.notify_all();
    }
    void cancelled() {
        std::lock_guard lock(mutex);
        ++cancels;
        changed.notify_all();
    }
    // The condition runs with the mutex held, so it may read the fields directly but must not call
    // all() or count(), which would lock the mutex again and deadlock. Returns false when the time
    // runs out.
    bool waitFor(const std::function<bool()> &condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kTimeout, condition);
    }
    // Combines the reports because their number may vary: write and extend in two reports give the
    // same result as both in one.
    unsigned all() {
        std::lock_guard lock(mutex);
        unsigned bits = 0;
        for (unsigned e : events)
            bits |= e;
        return bits;
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

// A file held open and monitored; the cancel handler closes the descriptor.
struct Watched {
    // Shared with the handlers, which hold their own reference and so do not depend on this object
    // for it.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    int fd = -1;
    std::shared_ptr<FileMonitor> monitor;

    Watched(const std::string &path, std::shared_ptr<SerialQueue> queue,
            FileMonitor::EventHandler handler = {}) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto r = recorder;
        // A handler passed in replaces the recording one, so it has to call the recorder itself if
        // the test looks at events.
        if (!handler) handler = [r](unsigned e) { r->event(e); };
        monitor = FileMonitor::create(
            fd, kAll, std::move(handler),
            [r, fd = fd] {
                // Closed before the cancel is counted: whoever sees cancels > 0 may rely on the
                // descriptor being closed.
                close(fd);
                r->cancelled();
            },
            std::move(queue));
    }
    ~Watched() {
        // A test that has reset the monitor itself must also do the waiting below itself.
        if (!monitor) return;
        monitor.reset(); // cancels
        // Handlers given by tests capture locals by reference. Waiting for the cancel handler,
        // which follows a running event handler, keeps those locals alive long enough.
        recorder->waitFor([r = recorder.get()] { return r->cancels > 0; });
    }
};

// A watched file and a witness file in one directory, both monitored on one serial queue. Writing
// to the witness and waiting for its report fences the event stream: every report that the
// changes made before the fence cause has been delivered once the witness's has.
class FileMonitorTest : public ::testing::Test {
  protected:
    orl::test::TempDir dir;
    // Four bytes long; OverwriteInPlace and ReportsOfOneMonitorNeverOverlap count on that length.
    std::string path = dir.write("watched.plist", "abcd");
    std::string witnessPath = dir.write("witness", "w");
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("orl.test.monitors");
    // Declared last because it is built from the path and the queue, and so that it is destroyed
    // first, while the queue is still there to run its cancel handler.
    Watched witness{witnessPath, queue};

    void SetUp() override {
        ASSERT_GE(witness.fd, 0);
        ASSERT_TRUE(witness.monitor->start());
    }

    void fence() {
        // Counted before the write. Taken afterwards, the count could already include the report,
        // and the wait would run into the timeout.
        size_t before = witness.recorder->count();
        appendTo(witnessPath, "+");
        ASSERT_TRUE(witness.recorder->waitFor([&] { return witness.recorder->events.size() > before; }));
        // The recorder wakes this thread before the witness's handler has returned; the empty
        // block on the serial queue gets its turn after that handler is done.
        queue->sync([] {});
    }
};

struct ChangeCase {
    const char *name;
    std::function<void(const orl::test::TempDir &dir, const std::string &path)> change;
    unsigned expected; // exactly these bits, over all reports
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.name;
}

class FileMonitorChange : public FileMonitorTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FileMonitorChange, ReportsExactlyTheExpectedEvents) {
    Watched watched(path, queue);
    ASSERT_TRUE(watched.monitor->start());
    GetParam().change(dir, path);
    // The cases that expect 0 depend on this: without the fence, an event still on its way would
    // be missed and the test would pass regardless.
    fence();
    EXPECT_EQ(watched.recorder->all(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileMonitorChange,
    ::testing::Values(ChangeCase{"OverwriteInPlace",
                                 [](auto &, const std::string &p) {
                                     // Opened without O_TRUNC, and four bytes replace four, so the
                                     // length stays 4 and no extend event is expected.
                                     int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
                                     ASSERT_EQ(pwrite(fd, "wxyz", 4, 0), 4);
                                     close(fd);
                                 },
                                 orl::kFileMonitorEventWrite},
                      ChangeCase{"Truncate",
                                 [](auto &, const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 1), 0); },
                                 orl::kFileMonitorEventWrite},
                      ChangeCase{"Append", [](auto &, const std::string &p) { appendTo(p, "more"); },
                                 orl::kFileMonitorEventWrite | orl::kFileMonitorEventExtend},
                      ChangeCase{"DeleteWhileHeldOpen",
                                 [](auto &, const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); },
                                 orl::kFileMonitorEventDelete},
                      ChangeCase{"ReplaceByRenameOver",
                                 [](const orl::test::TempDir &d, const std::string &p) {
                                     // The new contents go to a different file, so the watched one
                                     // sees no write, just the loss of its name.
                                     std::string other = d.write("replacement", "new contents, longer");
                                     ASSERT_EQ(rename(other.c_str(), p.c_str()), 0);
                                 },
                                 orl::kFileMonitorEventDelete},
                      ChangeCase{"RenameAway",
                                 [](const orl::test::TempDir &d, const std::string &p) {
                                     // The file lives on under its new name, yet losing the
                                     // watched name is expected to count as a delete.
                                     ASSERT_EQ(rename(p.c_str(), d.sub("moved").c_str()), 0);
                                 },
                                 orl::kFileMonitorEventDelete},
                      ChangeCase{"ChangeModeOnly",
                                 [](auto &, const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); },
                                 0u},
                      ChangeCase{"SiblingCreatedWrittenDeleted",
                                 [](const orl::test::TempDir &d, const std::string &) {
                                     // The sibling's name begins with the watched file's name, so
                                     // matching by prefix would show up here as unexpected events.
                                     std::string sibling = d.write("watched.plist.tmp", "x");
                                     appendTo(sibling, "y");
                                     ASSERT_EQ(unlink(sibling.c_str()), 0);
                                 },
                                 0u}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileMonitorTest, CancelRunsTheCancelHandlerOnceAndEndsReports) {
    Watched watched(path, queue);
    ASSERT_TRUE(watched.monitor->start());
    // Eight threads race to cancel one monitor; the cancel handler must still run a single time.
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 8; ++i)
        cancellers.emplace_back([m = watched.monitor] { m->cancel(); });
    for (auto &t : cancellers)
        t.join();
    EXPECT_TRUE(watched.monitor->isCancelled());
    watched.monitor.reset(); // destroying a cancelled monitor does not cancel it again
    ASSERT_TRUE(watched.recorder->waitFor([&] { return watched.recorder->cancels > 0; }));
    // Meaningful as long as nothing opens a file in between, since the kernel would hand out the
    // same number again.
    EXPECT_EQ(fcntl(watched.fd, F_GETFD), -1); // the cancel handler closed it
    EXPECT_EQ(errno, EBADF);

    // The file was not changed before the cancel, so a recorded event could come from nothing but
    // this write.
    appendTo(path, "after cancel");
    fence();
    EXPECT_EQ(watched.recorder->cancels, 1);
    EXPECT_TRUE(watched.recorder->events.empty());
}

TEST_F(FileMonitorTest, CancelHandlerWaitsForTheRunningEventHandler) {
    // entered tells the test that the handler is running; gate holds the handler there until the
    // test has cancelled the monitor.
    std::promise<void> entered, gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    std::atomic<bool> handlerReturned{false};
    std::atomic<int> calls{0};
    Watched *self = nullptr;
    Watched watched(path, queue, [&](unsigned e) {
        // Just the first call signals and blocks, because setting a promise a second time throws.
        if (calls++ == 0) {
            entered.set_value();
            gateOpen.wait();
        }
        handlerReturned = true;
        self->recorder->event(e);
    });
    // Must precede start(): the handler dereferences self, and the object has no address to give
    // until it is constructed.
    self = &watched;
    ASSERT_TRUE(watched.monitor->start());
    appendTo(path, "x");
    std::future<void> in = entered.get_future();
    ASSERT_EQ(in.wait_for(kTimeout), std::future_status::ready);

    watched.monitor->cancel(); // does not wait for the handler
    // The event handler is still blocked at the gate, so the cancel handler cannot have had its
    // turn.
    EXPECT_EQ(watched.recorder->cancels, 0);
    gate.set_value();
    ASSERT_TRUE(watched.recorder->waitFor([&] { return watched.recorder->cancels > 0; }));
    EXPECT_TRUE(handlerReturned);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(watched.recorder->eventAfterCancel);
}

// The schema's reload: the event handler opens the file again, cancels its own monitor (whose
// cancel handler closes the old descriptor) and starts a new one, all under the owner's lock.
struct Reloader : std::enable_shared_from_this<Reloader> {
    std::string path;
    std::mutex mutex;
    // The handlers hold the Reloader and the Reloader holds the monitor, a reference cycle that
    // lasts until stop() resets this pointer.
    std::shared_ptr<FileMonitor> monitor;
    std::condition_variable changed;
    std::vector<std::pair<int, unsigned>> reports; // (load that was reporting, events)
    int loads = 0;
    int closed = 0;

    bool reload() {
        // Opened before the old monitor is cancelled: if the path cannot be opened, the old
        // monitor stays in place.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::lock_guard lock(mutex);
        // Called with the mutex held, often from this monitor's own event handler. This relies on
        // cancel() not running the cancel handler inline, as that handler locks the same mutex.
        if (monitor) monitor->cancel();
        int load = ++loads;
        auto self = shared_from_this();
        monitor = FileMonitor::create(
            fd, kAll,
            [self, load](unsigned e) {
                {
                    // The inner scope releases the mutex before reload(), which locks it again.
                    std::lock_guard l(self->mutex);
                    self->reports.emplace_back(load, e);
                }
                self->reload();
            },
            [self, fd] {
                close(fd);
                std::lock_guard l(self->mutex);
                ++self->closed;
                self->changed.notify_all();
            });
        // Still under the lock, so a change reported at once waits in the handler until this load
        // is complete.
        bool started = monitor->start();
        changed.notify_all();
        return started;
    }
    bool waitFor(const std::function<bool()> &condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kTimeout, condition);
    }
    void stop() {
        std::lock_guard lock(mutex);
        if (monitor) monitor->cancel();
        monitor.reset();
    }
};

TEST_F(FileMonitorTest, HandlerCancelsItsMonitorAndStartsANewOne) {
    auto reloader = std::make_shared<Reloader>();
    reloader->path = path;
    ASSERT_TRUE(reloader->reload());

    std::string replacement = dir.write("replacement", "second file");
    ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
    // loads rises before start() is called, but the wait reads it under the mutex that reload()
    // keeps until it returns. So the second monitor is already started when the append happens.
    ASSERT_TRUE(reloader->waitFor([&] { return reloader->loads >= 2; }));
    appendTo(path, " grows");
    ASSERT_TRUE(reloader->waitFor([&] { return reloader->loads >= 3; }));
    reloader->stop();
    // Equality means that the descriptor of each load was closed, including those of monitors
    // cancelled from their own handler.
    ASSERT_TRUE(reloader->waitFor([&] { return reloader->closed == reloader->loads; }));

    std::lock_guard lock(reloader->mutex);
    ASSERT_GE(reloader->reports.size(), 2u);
    // The first monitor saw its file replaced; the second, watching the replacement, saw it grow.
    EXPECT_EQ(reloader->reports[0], std::make_pair(1, unsigned(orl::kFileMonitorEventDelete)));
    EXPECT_EQ(reloader->reports[1].first, 2);
    EXPECT_EQ(reloader->reports[1].second, orl::kFileMonitorEventWrite | orl::kFileMonitorEventExtend);
}

TEST_F(FileMonitorTest, ReportsOfOneMonitorNeverOverlap) {
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::atomic<off_t> lastSize{0};
    Watched *self = nullptr;
    // No queue is passed, so the monitor itself has to keep its reports from overlapping.
    Watched watched(path, nullptr, [&](unsigned e) {
        // fetch_add returns the earlier value: 0 when this call is alone, 1 when another is still
        // between the two counters.
        if (inFlight.fetch_add(1) != 0) overlapped = true;
        struct stat st;
        if (fstat(self->fd, &st) == 0) lastSize = st.st_size;
        inFlight.fetch_sub(1);
        // Comes after lastSize is stored, because its notification wakes the waiter that checks
        // the size.
        self->recorder->event(e);
    });
    self = &watched;
    ASSERT_TRUE(watched.monitor->start());
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            appendTo(path, "0123456789");
    });
    writer.join();
    // The initial "abcd" plus 300 appends of 10 bytes is 3004. Reports may be merged, so the test
    // waits for a handler to see this size rather than for 300 reports.
    const off_t finalSize = 4 + 300 * 10;
    ASSERT_TRUE(watched.recorder->waitFor([&] { return lastSize.load() == finalSize; }));
    EXPECT_FALSE(overlapped);
}

TEST(FileMonitor, StartFailsOnAClosedDescriptorAndCancelStillRuns) {
    auto recorder = std::make_shared<Recorder>();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Closing the pipe yields a descriptor number that was valid a moment ago and now gives EBADF.
    close(fds[0]);
    close(fds[1]);
    auto monitor = FileMonitor::create(
        fds[0], kAll, [recorder](unsigned e) { recorder->event(e); }, [recorder] { recorder->cancelled(); });
    ErrorRef error;
    EXPECT_FALSE(monitor->start(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), EBADF);
    // The monitor never started, but its owner relies on the cancel handler for clean-up, so that
    // must still run. The second cancel and the destruction below must not run it again.
    monitor->cancel();
    monitor->cancel();
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->cancels > 0; }));
    monitor.reset();
    EXPECT_EQ(recorder->cancels, 1);
}

} // namespace
