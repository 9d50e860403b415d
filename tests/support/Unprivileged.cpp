/*
 * Runs a test body in a forked child that first gives up the capabilities which bypass permission
 * checks, and replays the child's GoogleTest results in the parent. forkAndRun sets up a pipe and
 * the child; runChild drops the capabilities, verifies the drop, runs the body under intercepting
 * reporters and writes the results as binary records. The parent reads to end of file, reaps the
 * child and then parses the records. Capabilities belong to the process, so the parent keeps its
 * own and later tests are unaffected.
 */
#include "support/Unprivileged.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orl::test {

namespace {

constexpr int kDroppedCapabilities[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// Record kinds sent from the child to the parent.
enum : char {
    kRecordNonFatal = 'N',
    kRecordFatal = 'F',
    kRecordSkip = 'S',
    kRecordUnavailable = 'U', // the drop itself failed; the message is the reason
};

// Drops the capabilities in the calling process. On failure returns false with a reason.
bool dropCapabilities(std::string *reason) {
    for (int cap : kDroppedCapabilities) {
        // EINVAL means that the kernel does not know this capability, so there is nothing to drop.
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
            // Without CAP_SETPCAP the bounding set stays; that only matters for exec, and only
            // while the capability is still there.
            if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && geteuid() == 0) {
                *reason =
                    std::string("cannot drop capability from the bounding set: ") + std::strerror(errno);
                return false;
            }
        }
    }
    // The result needs no check: the kernel lowers an ambient capability by itself once capset
    // below takes it from the permitted or inheritable set.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    // Version 3 spreads the capabilities over two 32-bit words, hence an array. The current sets
    // are read first so that capset changes nothing but the dropped bits.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        *reason = std::string("capget failed: ") + std::strerror(errno);
        return false;
    }
    for (int cap : kDroppedCapabilities) {
        // CAP_DAC_OVERRIDE is 1, for example, which gives word 0 and mask 1 << 1 = 2.
        uint32_t bit = 1u << (cap % 32);
        auto &d = data[cap / 32];
        d.effective &= ~bit;
        d.permitted &= ~bit;
        d.inheritable &= ~bit;
    }
    if (syscall(SYS_capset, &header, data) != 0) {
        *reason = std::string("capset failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Checks that the permission checks now apply: a file we own with mode 0000 must not open.
bool verifyDrop(std::string *reason) {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/orl-unpriv-probe-XXXXXX";
    // mkstemp replaces the X's in place, so templ holds the real file name from here on.
    int fd = mkstemp(templ.data());
    if (fd < 0) {
        *reason = std::string("cannot create the probe file: ") + std::strerror(errno);
        return false;
    }
    fchmod(fd, 0);
    close(fd);
    // The mode is checked when a file is opened, not on a descriptor already held, so the probe
    // needs a fresh open.
    int probe = open(templ.c_str(), O_RDONLY | O_CLOEXEC);
    // Saved at once, because unlink may overwrite errno.
    int err = errno;
    unlink(templ.c_str());
    if (probe >= 0) {
        close(probe);
        *reason = "permission checks are still bypassed after dropping the DAC capabilities";
        return false;
    }
    if (err != EACCES) {
        *reason = std::string("unexpected probe result: ") + std::strerror(err);
        return false;
    }
    return true;
}

// Continues after short writes and interrupted calls. On another error it gives up silently; a
// record cut in the middle then makes parseRecords return false in the parent.
void writeAll(int fd, const void *data, size_t size) {
    auto *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Layout: kind (1 byte), line (4), file size (4), file, message size (4), message. File "a.cpp"
// with message "no" takes 1 + 4 + 4 + 5 + 4 + 2 = 20 bytes. Both ends are the same program, so
// native byte order will do, but parseRecords must read the fields in this same order.
void writeRecord(int fd, char kind, const std::string &file, int32_t line, const std::string &message) {
    uint32_t fileSize = static_cast<uint32_t>(file.size());
    uint32_t messageSize = static_cast<uint32_t>(message.size());
    writeAll(fd, &kind, 1);
    writeAll(fd, &line, sizeof line);
    writeAll(fd, &fileSize, sizeof fileSize);
    writeAll(fd, file.data(), file.size());
    writeAll(fd, &messageSize, sizeof messageSize);
    writeAll(fd, message.data(), message.size());
}

struct Record {
    char kind;
    int32_t line;
    std::string file;
    std::string message;
};

// Parses the child's records; returns false when the stream is truncated.
bool parseRecords(const std::string &bytes, std::vector<Record> *records) {
    size_t pos = 0;
    auto take = [&](void *out, size_t n) {
        // pos stays at or below bytes.size(), so this subtraction cannot wrap, whereas pos + n
        // might for a large n.
        if (bytes.size() - pos < n) return false;
        std::memcpy(out, bytes.data() + pos, n);
        pos += n;
        return true;
    };
    auto takeString = [&](std::string *out) {
        uint32_t n;
        if (!take(&n, sizeof n) || bytes.size() - pos < n) return false;
        out->assign(bytes.data() + pos, n);
        pos += n;
        return true;
    };
    while (pos < bytes.size()) {
        Record r;
        if (!take(&r.kind, 1) || !take(&r.line, sizeof r.line) || !takeString(&r.file) ||
            !takeString(&r.message))
            return false;
        // Records completed before a truncation stay in the vector, and the caller can still
        // report them.
        records->push_back(std::move(r));
    }
    return true;
}

[[noreturn]] void runChild(int fd, const std::function<void()> &body) {
    std::string reason;
    if (!dropCapabilities(&reason) || !verifyDrop(&reason)) {
        // A failed drop is a normal exit with its own record, which lets the parent tell it from a
        // crash and skip the test.
        writeRecord(fd, kRecordUnavailable, "", 0, reason);
        _exit(0);
    }
    testing::TestPartResultArray results;
    {
        // Both reporters: the per-thread one may have been replaced by the parent (inside
        // EXPECT_NONFATAL_FAILURE, say), and threads that the body starts use the global one.
        testing::ScopedFakeTestPartResultReporter allThreads(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        testing::ScopedFakeTestPartResultReporter thisThread(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // The child is a copy of the test process: an exception that escaped would unwind into
        // GoogleTest's frames and carry on running tests there. Failures added here still go to
        // the intercepting reporters.
        try {
            body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "unprivileged body threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "unprivileged body threw an unknown exception";
        }
    }
    for (int i = 0; i < results.size(); ++i) {
        const auto &r = results.GetTestPartResult(i);
        if (r.type() == testing::TestPartResult::kSuccess) continue;
        char kind = r.skipped() ? kRecordSkip : r.fatally_failed() ? kRecordFatal : kRecordNonFatal;
        writeRecord(fd, kind, r.file_name() ? r.file_name() : "", r.line_number(), r.message());
    }
    // _exit skips the exit handlers and the stdio flush that the child inherited from the parent.
    _exit(0);
}

// Forks, runs `body` in the child and collects what it reports. Returns false with a reason
// when the child could not be started or did not finish.
bool forkAndRun(const std::function<void()> &body, std::vector<Record> *records, std::string *problem) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *problem = std::string("pipe2 failed: ") + std::strerror(errno);
        return false;
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *problem = std::string("fork failed: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        runChild(fds[1], body);
    }
    // While the parent holds a write end, read does not reach end of file, even after the child
    // has exited.
    close(fds[1]);
    std::string bytes;
    char buf[4096];
    // Reading comes before waitpid: a child whose report exceeds the pipe's capacity blocks in
    // write until somebody reads.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool parsed = parseRecords(bytes, records);
    if (WIFSIGNALED(status)) {
        *problem = "unprivileged child was killed by signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *problem = "unprivileged child exited with status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    if (!parsed) {
        *problem = "unprivileged child sent a truncated report";
        return false;
    }
    return true;
}

} // namespace

std::optional<std::string> privilegeDropUnavailableReason() {
    // The static is initialised once, so later calls reuse the answer without forking. With an
    // empty body the child does no more than drop and verify.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        std::vector<Record> records;
        std::string problem;
        if (!forkAndRun([] {}, &records, &problem)) return problem;
        for (const auto &r : records)
            if (r.kind == kRecordUnavailable) return "cannot drop privileges: " + r.message;
        return std::nullopt;
    }();
    return reason;
}

bool runDroppingPrivileges(const std::function<void()> &body) {
    std::vector<Record> records;
    std::string problem;
    if (!forkAndRun(body, &records, &problem)) {
        ADD_FAILURE() << problem;
        for (const auto &r : records)
            if (r.kind != kRecordUnavailable) ADD_FAILURE_AT(r.file.c_str(), r.line) << r.message;
        // Not the skip case: the problem has been reported as a failure, so the caller need not
        // treat the drop as unavailable.
        return true;
    }
    for (const auto &r : records) {
        if (r.kind == kRecordUnavailable) {
            // GTEST_SKIP contains a return without a value, which a bool function cannot have; the
            // lambda takes that return.
            [&] { GTEST_SKIP() << "cannot drop privileges: " << r.message; }();
            return false;
        }
    }
    for (const auto &r : records) {
        if (r.kind == kRecordSkip) {
            [&] { GTEST_SKIP() << "(unprivileged) " << r.message; }();
            continue;
        }
        // Fatal failures are replayed as non-fatal ones, since the abort they caused already
        // happened in the child; the prefix keeps the difference visible.
        const char *prefix = r.kind == kRecordFatal ? "(unprivileged, fatal) " : "(unprivileged) ";
        if (r.file.empty())
            ADD_FAILURE() << prefix << r.message;
        else
            ADD_FAILURE_AT(r.file.c_str(), r.line) << prefix << r.message;
    }
    return true;
}

} // namespace orl::test
