/*
 * Reads and writes whole buffers through a descriptor the caller owns, repeating the system call
 * until the work is done. Failures come back as errno values, with 0 for success. Both readBounded
 * overloads share one template, which enlarges the container before each read and then cuts it
 * back to the bytes that arrived.
 */
#include "hostfs/DescriptorIO.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace orl {

namespace {

// Bounds of one read once the buffer's own capacity is used up: after 100 bytes the next read asks
// for 4096, after 10000 for 10000, after 200000 for 65536.
constexpr size_t kFirstRead = 4096;
constexpr size_t kReadChunk = 65536;

template <class Buffer> int readBoundedInto(int fd, size_t limit, Buffer *data) {
    if (fd < 0) return EBADF;
    const size_t start = data->size();
    while (data->size() - start < limit) {
        const size_t used = data->size();
        const size_t room = limit - (used - start);
        // The space already there, else as much as was read so far (within bounds).
        size_t want = data->capacity() > used ? data->capacity() - used
                                              : std::min(std::max(kFirstRead, used - start), kReadChunk);
        want = std::min(want, room);
        data->resize(used + want);
        ssize_t n = ::read(fd, data->data() + used, want);
        if (n < 0) {
            const int err = errno;
            // Drops the room added for this read, so that only bytes really read stay in the
            // buffer.
            data->resize(used);
            if (err == EINTR) continue;
            return err;
        }
        data->resize(used + static_cast<size_t>(n));
        if (n == 0) break;
    }
    return 0;
}

} // namespace

int readFully(int fd, void *buffer, size_t capacity, size_t *count) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    int result = 0;
    while (done < capacity) {
        ssize_t n = ::read(fd, bytes + done, capacity - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *count = done;
    return result;
}

int readBounded(int fd, size_t limit, std::vector<uint8_t> *data) {
    return readBoundedInto(fd, limit, data);
}

int readBounded(int fd, size_t limit, std::string *data) {
    return readBoundedInto(fd, limit, data);
}

int writeAll(int fd, const void *bytes, size_t length) {
    const auto *from = static_cast<const uint8_t *>(bytes);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, from + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this a write that takes nothing would loop forever.
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace orl
