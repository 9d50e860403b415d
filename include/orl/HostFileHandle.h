// HostFileHandle: the platform's file handle over a descriptor. The atomic file handle derives
// from it and forwards to a backing handle.
//
// Failures of the reading and positioning operations, and of writeData, raise
// orl::HostException named kFileHandleOperationException with a reason text ("<operation>:
// <strerror>"); the errno of the failed call is left in errno. Operations taking an error
// out-parameter report through it instead, with a host error (reading: 256/257, writing,
// synchronizing and truncating: 512/513/640/..., as HostFileManager.h lists them) whose underlying error
// is the POSIX error. A handle without a descriptor (closed, or made by the plain constructor)
// fails every operation with EBADF.
//
// Thread-safety: a handle is used by one thread at a time.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/URL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ORL_EXPORT HostFileHandle {
  public:
    // A handle with no descriptor, for subclasses that forward elsewhere.
    HostFileHandle();
    // Wraps `fd`; with `closeOnRelease` the handle owns the descriptor and closes it when released.
    HostFileHandle(int fd, bool closeOnRelease);
    virtual ~HostFileHandle();
    HostFileHandle(const HostFileHandle &) = delete;
    HostFileHandle &operator=(const HostFileHandle &) = delete;

    // Opens a file for reading; absent with a host error (code 260 when missing, 257 when denied).
    static std::shared_ptr<HostFileHandle> fileHandleForReadingFromURL(const orl::URL &url,
                                                                       ErrorRef *error = nullptr);
    static std::shared_ptr<HostFileHandle> fileHandleWithDescriptor(int fd, bool closeOnRelease);

    // Reads from the current offset to the end of the file.
    virtual std::vector<uint8_t> readDataToEndOfFile();
    virtual std::optional<std::vector<uint8_t>> readDataToEndOfFile(ErrorRef *error);
    // Reads up to `length` bytes (fewer at the end of the file).
    virtual std::vector<uint8_t> readDataOfLength(size_t length);
    // A regular file: the rest of the file. A pipe or socket: what one read delivers, waiting
    // until something arrives (empty at end of file).
    virtual std::vector<uint8_t> availableData();
    // Writes every byte; raises on failure.
    virtual void writeData(const std::vector<uint8_t> &data);
    virtual bool synchronize(ErrorRef *error = nullptr);
    virtual uint64_t offsetInFile();
    virtual void seekToFileOffset(uint64_t offset);
    virtual uint64_t seekToEndOfFile();
    // Truncates (or extends) the file to `offset` and moves the file offset there.
    virtual bool truncateAtOffset(uint64_t offset, ErrorRef *error = nullptr);
    // Closes the descriptor (when owned); later operations raise.
    virtual void closeFile();
    // The descriptor, or -1 when closed or none.
    virtual int fileDescriptor() const;

  private:
    int _fd = -1;
    bool _closeOnRelease = false;
    std::string _path; // the file's path when the handle opened it (for error reports)
};
