// DescriptorIO: whole reads and writes through a descriptor. A bounded read that goes on after
// EINTR and short reads until the file ends or a limit is reached, and a write that goes on after
// EINTR and short writes until every byte is written. The file handle, the file manager's
// whole-file reads, the property-list reader, the readers of container, migration and
// code-signing files, and the atomic writes use them instead of loops of their own.
//
// Thread-safety: the functions keep no state; a descriptor is used by one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orl {

// Reads into `buffer` until it holds `capacity` bytes or the file ends; `*count` is the number of
// bytes read, after a failure too. Returns 0, or the errno of the read that failed (EINTR is
// retried). A full buffer ends the read without looking for the end of the file.
int readFully(int fd, void *buffer, size_t capacity, size_t *count);

// Appends to `*data` what `fd` gives until the file ends or `limit` bytes were appended. Returns 0,
// or the errno of the read that failed; the bytes read before it stay appended. Ask for one byte
// more than the largest size accepted to tell a file that is too large. Space the buffer already
// has is filled first (a caller that knows the size reserves it and one byte more, so that the
// read that sees the end needs no larger buffer); beyond it the buffer grows by what was read so
// far (4 KiB at first, 64 KiB at most a read), so that a small file costs a small buffer.
int readBounded(int fd, size_t limit, std::vector<uint8_t> *data);
int readBounded(int fd, size_t limit, std::string *data);

// Writes the `length` bytes at `bytes`. Returns 0, or the errno of the write that failed (EINTR is
// retried; a write that takes no byte is EIO).
int writeAll(int fd, const void *bytes, size_t length);

} // namespace orl
