// ORLAtomicFileHandle: writes a file so that a reader of the destination sees either the old
// content or the whole new content, never a part.
//
// Everything written goes to a temporary file ".<name>.XXXXXX" (mode 0600) beside the destination.
// commitChangesAndReturnError synchronizes the temporary file, renames it over the destination in
// one step and synchronizes the directory, so that a committed save survives a power loss. Closing
// without a commit deletes the temporary file. A handle released while still open closes its
// descriptor but leaves the temporary file; callers that give up call closeFile.
//
// The handle works in the destination's folder through a descriptor of it, taken when the handle
// is made: the temporary file is created with openat(O_CREAT | O_EXCL | O_NOFOLLOW) in that folder,
// renamed onto the destination's name with renameat in the same folder, and the folder is
// synchronized through the same descriptor. The descriptor-bound factory takes a folder the
// caller already opened (say beneath a container directory), so a symbolic link planted in place
// of a folder on the way cannot redirect the save. The file operations (creating the temporary
// file, the handle that writes it, the rename, the folder's fsync) come from a HostFileManager,
// the shared default one unless the caller passes another.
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
#include <orl/HostFileManager.h>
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
    // The same with the file operations of `fileManager` (null: the default manager).
    static std::shared_ptr<ORLAtomicFileHandle>
    fileHandleForWritingToURL(const orl::URL &url, std::shared_ptr<HostFileManager> fileManager,
                              ErrorRef *error);
    // The URL factory on a file URL of `path`, reporting no error.
    static std::shared_ptr<ORLAtomicFileHandle> fileHandleForWritingAtPath(const std::string &path);
    // A handle writing `name` in the folder open as `folder` (any directory descriptor, O_PATH
    // included; the handle keeps its own descriptor of the folder, the caller's stays its own).
    // `path` is the destination's path, used in error texts and destFilePath() only. Failures are
    // those of the URL factory ("mkstemp failed: <strerror>", file path "<dir of path>/.<name>.XXXXXX");
    // a name that is not one component fails with EINVAL.
    static std::shared_ptr<ORLAtomicFileHandle>
    fileHandleForWritingAt(int folder, const std::string &name, const std::string &path,
                           std::shared_ptr<HostFileManager> fileManager = nullptr, ErrorRef *error = nullptr);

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
    // Whether a commit synchronizes the destination's directory after the rename (true unless
    // set). A writer whose rename may be lost in a crash without harm (the file it replaces says
    // enough, and whoever reads it next does the work again) turns it off; the file's own content
    // is synchronized before the rename either way, so the name never shows a half-written file.
    void setSynchronizesFolderOnCommit(bool synchronize) { _synchronizesFolder = synchronize; }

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

    // The temporary file's path; set until a commit succeeds (also after a failed commit, which
    // has deleted the file), empty after a successful one.
    const std::string &tempFilePath() const { return _tempFilePath; }
    // The destination that a commit replaces.
    const std::string &destFilePath() const { return _destFilePath; }

  private:
    ORLAtomicFileHandle() = default;
    HostFileHandle &backing();
    // Makes the temporary file in `folder` (owned by the new handle from then on).
    static std::shared_ptr<ORLAtomicFileHandle> make(int folder, const std::string &name,
                                                     const std::string &path,
                                                     std::shared_ptr<HostFileManager> fileManager,
                                                     ErrorRef *error);
    void removeTemporaryFile();

    std::shared_ptr<HostFileManager> _fileManager;
    std::shared_ptr<HostFileHandle> _backingHandle;
    int _folder = -1; // the destination's folder (read-only directory descriptor), owned
    bool _synchronizesFolder = true;
    std::string _tempName, _destName;
    std::string _tempFilePath;
    std::string _destFilePath;
};
