/*
 * Reads, writes, seeks and truncates through one file descriptor that a handle either owns or
 * merely borrows. Calls that take an error pointer report failures as host errors, while the other
 * reads, writes and seeks throw an exception with errno set to the cause. They share the
 * descriptor's file offset, so a read goes on where the last read, write or seek stopped. Closing
 * puts -1 in the descriptor, so the destructor does not close the same number again.
 */
#include <orl/HostFileHandle.h>

#include "hostfs/DescriptorIO.h"
#include "hostfs/HostErrorMapping.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Raises the handle exception for the failed call `operation`, leaving `err` in errno.
[[noreturn]] void raise(const char *operation, int err) {
    orl::HostException exception(orl::kFileHandleOperationException,
                                 fmt::format("{}: {}", operation, std::strerror(err)));
    // Set after the message is built, since formatting and allocating may change errno.
    errno = err;
    throw exception;
}

// What one read of a pipe, socket or terminal asks for.
constexpr size_t kReadChunk = 65536;

} // namespace

HostFileHandle::HostFileHandle() = default;

HostFileHandle::HostFileHandle(int fd, bool closeOnRelease) : _fd(fd), _closeOnRelease(closeOnRelease) {}

HostFileHandle::~HostFileHandle() {
    if (_closeOnRelease && _fd >= 0) ::close(_fd);
}

std::shared_ptr<HostFileHandle> HostFileHandle::fileHandleForReadingFromURL(const orl::URL &url,
                                                                            ErrorRef *error) {
    const std::string what = fmt::format("could not open \"{}\" for reading", url.path());
    if (!url.isFileURL()) {
        orl::setHostError(error, EINVAL, orl::HostAccess::Read, url.absoluteString(), "not a file URL");
        return nullptr;
    }
    // c_str() ends at the first NUL, so such a path would open a different, shorter name.
    if (url.path().find('\0') != std::string::npos) {
        orl::setHostError(error, EILSEQ, orl::HostAccess::Read, url.path(), what);
        return nullptr;
    }
    // Without O_NONBLOCK, opening a FIFO waits here until a writer opens it. O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    int fd = open(url.path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        orl::setHostError(error, errno, orl::HostAccess::Read, url.path(), what);
        return nullptr;
    }
    auto handle = std::make_shared<HostFileHandle>(fd, true);
    handle->_path = url.path();
    return handle;
}

std::shared_ptr<HostFileHandle> HostFileHandle::fileHandleWithDescriptor(int fd, bool closeOnRelease) {
    return std::make_shared<HostFileHandle>(fd, closeOnRelease);
}

std::vector<uint8_t> HostFileHandle::readDataToEndOfFile() {
    std::vector<uint8_t> data;
    if (int err = orl::readBounded(_fd, SIZE_MAX, &data)) raise("readDataToEndOfFile", err);
    return data;
}

std::optional<std::vector<uint8_t>> HostFileHandle::readDataToEndOfFile(ErrorRef *error) {
    std::vector<uint8_t> data;
    if (int err = orl::readBounded(_fd, SIZE_MAX, &data)) {
        orl::setHostError(error, err, orl::HostAccess::Read, _path, "could not read from file handle");
        return std::nullopt;
    }
    return data;
}

std::vector<uint8_t> HostFileHandle::readDataOfLength(size_t length) {
    std::vector<uint8_t> data;
    if (int err = orl::readBounded(_fd, length, &data)) raise("readDataOfLength", err);
    return data;
}

std::vector<uint8_t> HostFileHandle::availableData() {
    struct stat st;
    if (_fd < 0) raise("availableData", EBADF);
    if (fstat(_fd, &st) != 0) raise("availableData", errno);
    // A regular file is read from the current offset to its end, not from the start.
    if (S_ISREG(st.st_mode)) return readDataToEndOfFile();
    // A pipe, socket or terminal: what one read delivers (waiting until something arrives).
    std::vector<uint8_t> data(kReadChunk);
    for (;;) {
        // One read returns at most 65536 bytes; zero bytes mean the end of the stream and give an
        // empty vector. Only an interrupted call is repeated.
        ssize_t n = read(_fd, data.data(), data.size());
        if (n >= 0) {
            data.resize(static_cast<size_t>(n));
            return data;
        }
        if (errno != EINTR) raise("availableData", errno);
    }
}

void HostFileHandle::writeData(const std::vector<uint8_t> &data) {
    if (_fd < 0) raise("writeData", EBADF);
    if (int err = orl::writeAll(_fd, data.data(), data.size())) raise("writeData", err);
}

bool HostFileHandle::synchronize(ErrorRef *error) {
    if (_fd >= 0 && fsync(_fd) == 0) return true;
    return orl::setHostError(error, _fd < 0 ? EBADF : errno, orl::HostAccess::Write, _path,
                             "could not synchronize file handle");
}

uint64_t HostFileHandle::offsetInFile() {
    off_t offset = _fd < 0 ? -1 : lseek(_fd, 0, SEEK_CUR);
    if (offset < 0) raise("offsetInFile", _fd < 0 ? EBADF : errno);
    return static_cast<uint64_t>(offset);
}

void HostFileHandle::seekToFileOffset(uint64_t offset) {
    if (_fd < 0) raise("seekToFileOffset", EBADF);
    // The offset type is signed: 2^63 would become negative in the cast below, so such values are
    // refused first.
    if (offset > static_cast<uint64_t>(INT64_MAX)) raise("seekToFileOffset", EINVAL);
    if (lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) raise("seekToFileOffset", errno);
}

uint64_t HostFileHandle::seekToEndOfFile() {
    off_t offset = _fd < 0 ? -1 : lseek(_fd, 0, SEEK_END);
    if (offset < 0) raise("seekToEndOfFile", _fd < 0 ? EBADF : errno);
    return static_cast<uint64_t>(offset);
}

bool HostFileHandle::truncateAtOffset(uint64_t offset, ErrorRef *error) {
    const char *what = "could not truncate file handle";
    if (_fd < 0) return orl::setHostError(error, EBADF, orl::HostAccess::Write, _path, what);
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return orl::setHostError(error, EINVAL, orl::HostAccess::Write, _path, what);
    // ftruncate leaves the offset where it was, so the seek moves it to the new end. If only the
    // seek fails, the file already has its new length. Growing fills the gap with zeros.
    if (ftruncate(_fd, static_cast<off_t>(offset)) != 0 ||
        lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return orl::setHostError(error, errno, orl::HostAccess::Write, _path, what);
    return true;
}

void HostFileHandle::closeFile() {
    // A borrowed descriptor stays open for its owner; the handle merely forgets it. A second call
    // finds -1 and does nothing.
    if (_closeOnRelease && _fd >= 0) ::close(_fd);
    _fd = -1;
}

int HostFileHandle::fileDescriptor() const {
    return _fd;
}
