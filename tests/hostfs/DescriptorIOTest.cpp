// The bounded read and the write-all through pipes, where reads and writes come back short and a
// signal without SA_RESTART interrupts them.
#include "hostfs/DescriptorIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orl;

namespace {

std::atomic<int> gSignals{0};

void countSignal(int) {
    gSignals.fetch_add(1);
}

// A pipe whose ends close with the object; SIGUSR1 interrupts blocked calls (no SA_RESTART).
class InterruptedPipe : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(_fds, O_CLOEXEC), 0);
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &_previous), 0);
        gSignals = 0;
    }
    void TearDown() override {
        closeEnd(0);
        closeEnd(1);
        ::sigaction(SIGUSR1, &_previous, nullptr);
    }
    void closeEnd(int end) {
        if (_fds[end] >= 0) ::close(_fds[end]);
        _fds[end] = -1;
    }
    // Signals `thread` every millisecond until `done`.
    static std::thread interrupter(pthread_t thread, const std::atomic<bool> &done) {
        return std::thread([thread, &done] {
            while (!done) {
                ::pthread_kill(thread, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Waits (at most 30 s) until the interrupter's first signal has been handled.
    static void waitForASignal() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (gSignals.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int _fds[2] = {-1, -1};
    struct sigaction _previous {};
};

std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
}

TEST_F(InterruptedPipe, ReadBoundedGathersShortInterruptedReadsUpToItsLimit) {
    const std::string text = pattern(200000);
    std::atomic<bool> done{false};
    const pthread_t reader = ::pthread_self();
    std::thread signals = interrupter(reader, done);
    // Small pieces with pauses: the reader blocks, is interrupted and gets short reads. The first
    // piece waits for the first signal, so that a loaded machine cannot run the whole read first.
    std::thread writer([&] {
        waitForASignal();
        for (size_t at = 0; at < text.size(); at += 5000) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            ASSERT_EQ(writeAll(_fds[1], text.data() + at, std::min<size_t>(5000, text.size() - at)), 0);
        }
        closeEnd(1);
    });
    std::string first = "kept:";
    const int err = readBounded(_fds[0], 150000, &first);
    std::vector<uint8_t> rest;
    const int restErr = readBounded(_fds[0], SIZE_MAX, &rest);
    done = true;
    writer.join();
    signals.join();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(first, "kept:" + text.substr(0, 150000)); // appended, stopped at the limit
    EXPECT_EQ(restErr, 0);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), text.substr(150000)); // read to the end
    EXPECT_GT(gSignals.load(), 0);
}

TEST_F(InterruptedPipe, WriteAllDeliversEveryByteThroughInterruptedShortWrites) {
    ASSERT_GT(::fcntl(_fds[1], F_SETPIPE_SZ, 4096), 0);
    const std::string text = pattern(1 << 20);
    std::atomic<bool> done{false};
    std::string received;
    std::thread reader([&] {
        char buffer[3000];
        // The writer fills the pipe and blocks until a signal has interrupted it at least once.
        waitForASignal();
        for (;;) {
            ssize_t n = ::read(_fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    std::thread signals = interrupter(::pthread_self(), done);
    const int err = writeAll(_fds[1], text.data(), text.size());
    done = true;
    signals.join();
    closeEnd(1);
    reader.join();
    EXPECT_EQ(err, 0);
    ASSERT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text) << "the bytes arrived out of order";
    EXPECT_GT(gSignals.load(), 0);
}

TEST_F(InterruptedPipe, ReadFullyStopsWhenTheBufferIsFullOrTheFileEnds) {
    ASSERT_EQ(writeAll(_fds[1], "0123456789", 10), 0);
    char buffer[4];
    size_t count = 99;
    EXPECT_EQ(readFully(_fds[0], buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "0123"); // the rest stays in the pipe, unread
    closeEnd(1);
    char rest[16];
    EXPECT_EQ(readFully(_fds[0], rest, sizeof rest, &count), 0);
    EXPECT_EQ(std::string(rest, count), "456789");
}

TEST(DescriptorIO, FailuresReportTheErrnoAndKeepWhatWasRead) {
    std::vector<uint8_t> data = {1, 2};
    EXPECT_EQ(readBounded(-1, 10, &data), EBADF);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2}));
    size_t count = 99;
    char buffer[4];
    EXPECT_EQ(readFully(-1, buffer, sizeof buffer, &count), EBADF);
    EXPECT_EQ(count, 0U);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    auto *previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(writeAll(fds[1], "x", 1), EPIPE);
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(readBounded(fds[1], 10, &data), EBADF); // the writing end cannot be read
    ::close(fds[1]);
}

} // namespace
