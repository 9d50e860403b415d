// ORLAtomicFileHandle: writes a file so that a reader of the destination sees either the old
// content or the whole new content, never a part.
//
// Everything written goes to a temporary file ".<name>.XXXXXX" (mode 0600) beside the destination.
// commitChangesAndReturnError synchronizes the temporary file, renames it over the destination in
// one step and synchronizes the directory, so that a committed save survives a power loss. Closing
// without a commit deletes the temporary file. A handle released while still open closes its
// descriptor but leaves the temporary file; callers that give up call closeFile.
//
// Supported operations are forwarded to a backing handle on the temporary file; the handle offers
// no file descriptor (fileDescriptor() is -1).
//
// Thread-safety: none; a handle is used by one caller at a time. Handles for the same destination
// do not collide (each has its own temporary name); the last commit wins.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/HostFileHandle.h>
#include <orl/URL.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class ORL_EXPORT ORLAtomicFileHandle : public HostFileHandle {
  public:
    // A handle writing to a new temporary file beside `url`. Absent when the temporary file cannot
    // be made, with a POSIX error (code errno) "mkstemp failed: <strerror>" whose file path is the
    // template ("<dir>/.<name>.XXXXXX"). A template longer than 1023 bytes fails with
    // ENAMETOOLONG and the same message.
    static std::shared_ptr<ORLAtomicFileHandle> fileHandleForWritingToURL(const orl::URL &url,
                                                                          ErrorRef *error = nullptr);
    // The URL factory on a file URL of `path`, reporting no error.
    static std::shared_ptr<ORLAtomicFileHandle> fileHandleForWritingAtPath(const std::string &path);

    ~ORLAtomicFileHandle() override;

    using HostFileHandle::writeData;
    // Writes every byte of `data`; on failure false with a POSIX error (code errno)
    // "<reason>: <strerror>" whose file path is the temporary file. The handle stays open.
    bool writeData(const std::vector<uint8_t> &data, ErrorRef *error);

    // Synchronizes the temporary file, renames it over the destination and synchronizes the
    // destination's directory. Failures, each a POSIX error with code errno:
    //  - "fsync failed: <strerror>" (path: the temporary file) before the rename, and
    //  - "rename failed: <strerror>" (path: the destination): the temporary file is deleted and the
    //    destination is untouched; the handle stays open until closeFile;
    //  - "directory fsync failed: <strerror>" (path: the destination's directory) after the
    //    rename: the destination already holds the new content, but its durability is not assured.
    // On success the handle is closed. A commit on a handle that was committed or closed fails with
    // EBADF "commit on a closed handle: <strerror>".
    bool commitChangesAndReturnError(ErrorRef *error = nullptr);

    // Deletes the temporary file unless committed, and closes the backing handle. Idempotent.
    void closeFile() override;

    // Forwarded to the backing handle; they raise orl::HostException on failure or after close.
    void writeData(const std::vector<uint8_t> &data) override;
    bool synchronize(ErrorRef *error = nullptr) override;
    std::vector<uint8_t> availableData() override;
    std::vector<uint8_t> readDataOfLength(size_t length) override;
    std::vector<uint8_t> readDataToEndOfFile() override;
    std::optional<std::vector<uint8_t>> readDataToEndOfFile(ErrorRef *error) override;
    uint64_t offsetInFile() override;
    void seekToFileOffset(uint64_t offset) override;
    uint64_t seekToEndOfFile() override;
    bool truncateAtOffset(uint64_t offset, ErrorRef *error = nullptr) override;
    int fileDescriptor() const override { return -1; }

    // The temporary file's path; empty after a successful commit.
    const std::string &tempFilePath() const { return _tempFilePath; }
    // The destination that a commit replaces.
    const std::string &destFilePath() const { return _destFilePath; }

  private:
    ORLAtomicFileHandle() = default;
    HostFileHandle &backing();

    std::shared_ptr<HostFileHandle> _backingHandle;
    std::string _tempFilePath;
    std::string _destFilePath;
};
