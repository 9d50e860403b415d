/*
 * Drives file handles over regular files, pipes, a directory and a full device, checking data,
 * offsets, errors and who closes the descriptor. Failures come in two forms: calls without an
 * error argument raise an exception and leave errno set, while those given one report failure
 * through their result and wrap the errno in a host error. Reads, writes and seeks share the one
 * offset of the descriptor, so the order of calls within a test decides what each of them sees.
 */
#include <orl/HostFileHandle.h>

#include "support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using orl::URL;
using orl::test::readFile;
using orl::test::TempDir;

std::vector<uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}
std::string text(const std::vector<uint8_t> &v) {
    return {v.begin(), v.end()};
}

// Asking for the descriptor flags changes nothing and fails once the number is closed. The answer
// holds only while no new descriptor has been opened since, as the system reuses the lowest free
// number.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Runs `operation`, which must raise the handle exception, and returns errno as left behind.
template <typename F> int raisedErrno(F &&operation) {
    // Cleared first, so that a value left by an earlier call cannot pass for the one the operation
    // set.
    errno = 0;
    try {
        operation();
    } catch (const orl::HostException &e) {
        // Saved before the expectations, which may themselves change errno.
        int err = errno;
        EXPECT_EQ(e.name(), orl::kFileHandleOperationException);
        EXPECT_FALSE(e.reason().empty());
        return err;
    }
    // The 0 returned after this equals none of the expected error numbers, so the caller's
    // comparison fails as well.
    ADD_FAILURE() << "no exception was raised";
    return 0;
}

// Reads grow their buffer as they go: sizes around the first read's and the largest chunk's
// boundaries, and a pipe (no size to go by), all come back whole and in order.
TEST(HostFileHandle, ReadsFilesOfEverySizeWhole) {
    TempDir t;
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(65536),
                        size_t(3 * 65536 + 123)}) {
        std::string content(size, '\0');
        // The i / 251 term shifts the cycle of 26 letters every 251 bytes, so that a lost,
        // repeated or swapped piece is unlikely to look right.
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        t.write("f", content);
        ErrorRef error;
        auto h = HostFileHandle::fileHandleForReadingFromURL(URL::fileURLWithPath(t.sub("f")), &error);
        ASSERT_TRUE(h) << error->summary();
        EXPECT_EQ(text(h->readDataToEndOfFile()), content) << size;
        h->seekToFileOffset(0);
        // One more than half: a file of 4096 bytes is read as 2049 and then 2047. For an empty
        // file it asks for 1 byte and must get none; the std::min below keeps substr from throwing
        // in that case.
        const size_t part = size / 2 + 1;
        EXPECT_EQ(text(h->readDataOfLength(part)), content.substr(0, part)) << size;
        EXPECT_EQ(text(h->readDataToEndOfFile()), content.substr(std::min(part, size))) << size;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string piped(70000, 'p');
    // A pipe holds 65536 bytes by default. Nothing reads until all 70000 have been written by this
    // same thread, so without the larger size the write would block for good.
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 0);
    ASSERT_EQ(write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    // The reader sees the end only when no writing end is open, so this must come before reading
    // to the end.
    close(fds[1]);
    HostFileHandle reader(fds[0], true);
    EXPECT_EQ(text(reader.readDataToEndOfFile()), piped);
}

TEST(HostFileHandle, ReadsSeeksAndReportsOffsets) {
    TempDir t;
    t.write("f", "0123456789");
    ErrorRef error;
    auto h = HostFileHandle::fileHandleForReadingFromURL(URL::fileURLWithPath(t.sub("f")), &error);
    ASSERT_TRUE(h) << error->summary();
    EXPECT_EQ(text(h->readDataOfLength(3)), "012");
    EXPECT_EQ(h->offsetInFile(), 3u);
    h->seekToFileOffset(7);
    EXPECT_EQ(text(h->readDataToEndOfFile()), "789");
    EXPECT_EQ(h->seekToEndOfFile(), 10u);
    // At the end of the file a read gives empty data and raises nothing.
    EXPECT_TRUE(h->readDataOfLength(5).empty());
    h->seekToFileOffset(0);
    EXPECT_EQ(text(h->availableData()), "0123456789");
    h->seekToFileOffset(4);
    // This form returns an optional, so a failed read can be told from one that found no more
    // data.
    auto rest = h->readDataToEndOfFile(&error);
    ASSERT_TRUE(rest);
    EXPECT_EQ(text(*rest), "456789");
}

TEST(HostFileHandle, OpeningFailuresAreHostErrors) {
    TempDir t;
    ErrorRef error;
    EXPECT_FALSE(HostFileHandle::fileHandleForReadingFromURL(URL::fileURLWithPath(t.sub("missing")), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
    EXPECT_EQ(error->code(), 260);
    EXPECT_EQ(error->filePath(), t.sub("missing"));
    ASSERT_TRUE(error->underlyingError());
    EXPECT_EQ(error->underlyingError()->code(), ENOENT);
}

TEST(HostFileHandle, FailuresRaiseAndLeaveErrno) {
    TempDir t;
    t.mkdir("d");
    // Reading a directory.
    auto dir = HostFileHandle::fileHandleForReadingFromURL(URL::fileURLWithPath(t.sub("d")));
    // Opening a directory for reading succeeds; the failure appears only with the first read.
    ASSERT_TRUE(dir);
    EXPECT_EQ(raisedErrno([&] { dir->readDataToEndOfFile(); }), EISDIR);
    ErrorRef error;
    EXPECT_FALSE(dir->readDataToEndOfFile(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 256);
    EXPECT_EQ(error->underlyingError()->code(), EISDIR);

    // Writing to a read-only descriptor, and to a full device.
    t.write("f", "x");
    auto readOnly = HostFileHandle::fileHandleForReadingFromURL(URL::fileURLWithPath(t.sub("f")));
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(raisedErrno([&] { readOnly->writeData(bytes("y")); }), EBADF);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
        auto h = HostFileHandle::fileHandleWithDescriptor(full, true);
        EXPECT_EQ(raisedErrno([&] { h->writeData(bytes("data")); }), ENOSPC);
    }

    // A handle without a descriptor fails everything with EBADF.
    HostFileHandle none;
    EXPECT_EQ(none.fileDescriptor(), -1);
    EXPECT_EQ(raisedErrno([&] { none.readDataOfLength(1); }), EBADF);
    EXPECT_EQ(raisedErrno([&] { none.offsetInFile(); }), EBADF);
    EXPECT_EQ(raisedErrno([&] { none.seekToEndOfFile(); }), EBADF);
    EXPECT_FALSE(none.synchronize(&error));
    EXPECT_EQ(error->code(), 512);
    EXPECT_EQ(error->underlyingError()->code(), EBADF);
}

TEST(HostFileHandle, WritesTruncatesAndSynchronizes) {
    TempDir t;
    int fd = open(t.sub("out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto h = HostFileHandle::fileHandleWithDescriptor(fd, true);
    h->writeData(bytes("hello world"));
    ErrorRef error;
    EXPECT_TRUE(h->truncateAtOffset(5, &error));
    // Eleven bytes were written, so the offset stood at 11, and cutting the file alone would not
    // move it. Unless the offset goes to 5 as well, the next write would leave a gap of zero bytes
    // before the exclamation mark.
    EXPECT_EQ(h->offsetInFile(), 5u);
    h->writeData(bytes("!"));
    EXPECT_TRUE(h->synchronize(&error));
    EXPECT_EQ(readFile(t.sub("out")), "hello!");
}

TEST(HostFileHandle, OwnedDescriptorsAreClosedOthersAreNot) {
    int owned[2], borrowed[2];
    ASSERT_EQ(pipe2(owned, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(borrowed, O_CLOEXEC), 0);
    {
        auto a = HostFileHandle::fileHandleWithDescriptor(owned[0], true);
        auto b = HostFileHandle::fileHandleWithDescriptor(borrowed[0], false);
        ASSERT_EQ(write(owned[1], "ab", 2), 2);
        EXPECT_EQ(text(a->availableData()), "ab"); // a pipe: what is there, without waiting for the end
        // Closing a borrowed handle only makes it let go: it reports -1, while the descriptor
        // stays open for its owner.
        b->closeFile();
        EXPECT_EQ(b->fileDescriptor(), -1);
        EXPECT_TRUE(isOpen(borrowed[0]));
    }
    // Nothing closed this one explicitly; the end of the scope destroyed the handle that owned it.
    EXPECT_FALSE(isOpen(owned[0]));
    EXPECT_TRUE(isOpen(borrowed[0]));

    // The same descriptor as before, now handed over with ownership, so closeFile really closes
    // it. The later read then fails with EBADF, as on a handle that never had a descriptor.
    auto c = HostFileHandle::fileHandleWithDescriptor(borrowed[0], true);
    c->closeFile();
    EXPECT_FALSE(isOpen(borrowed[0]));
    EXPECT_EQ(raisedErrno([&] { c->readDataOfLength(1); }), EBADF);
    // Both reading ends were closed by their handles, which leaves only the writing ends to close
    // here.
    close(owned[1]);
    close(borrowed[1]);
}

} // namespace
