#include <orl/HostFileManager.h>
#include <orl/ORLAtomicFileHandle.h>
#include <orl/Path.h>

#include "fs/AtomicFileHooks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace orl {

namespace {
AtomicFileHooks &hooks() {
    static AtomicFileHooks h;
    return h;
}

// Stores a POSIX error built from the current errno: "<message>: <strerror>", with exactly the
// file path and the description.
void setPOSIXError(ErrorRef *error, const std::string &path, const std::string &message) {
    if (!error) return;
    int err = errno;
    *error = HostError::make(
        kPOSIXErrorDomain, err,
        {{kFilePathErrorKey, path}, {kLocalizedDescriptionKey, message + ": " + std::strerror(err)}});
}

constexpr size_t kTemplateBufferSize = 1024;
} // namespace

void setAtomicFileHooksForTesting(AtomicFileHooks h) {
    hooks() = std::move(h);
}

} // namespace orl

using orl::setPOSIXError;

std::shared_ptr<ORLAtomicFileHandle> ORLAtomicFileHandle::fileHandleForWritingToURL(const orl::URL &url,
                                                                                    ErrorRef *error) {
    auto fileManager = HostFileManager::defaultManager();
    std::string name = url.lastPathComponent();
    std::string dir = url.deletingLastPathComponent().path();
    std::string templ = orl::path::appendingComponent(dir, fmt::format(".{}.XXXXXX", name));
    std::string rep = fileManager->fileSystemRepresentation(templ);

    char buffer[orl::kTemplateBufferSize];
    if (rep.size() + 1 > sizeof buffer) {
        errno = ENAMETOOLONG;
        setPOSIXError(error, templ, "mkstemp failed");
        return nullptr;
    }
    std::memcpy(buffer, rep.c_str(), rep.size() + 1);
    int fd = mkstemp(buffer);
    if (fd < 0) {
        setPOSIXError(error, templ, "mkstemp failed");
        return nullptr;
    }
    std::shared_ptr<ORLAtomicFileHandle> handle(new ORLAtomicFileHandle());
    auto &make = orl::hooks().makeBackingHandle;
    handle->_backingHandle = make ? make(fd) : HostFileHandle::fileHandleWithDescriptor(fd, true);
    handle->_tempFilePath = fileManager->stringWithFileSystemRepresentation(buffer, std::strlen(buffer));
    handle->_destFilePath = url.path();
    return handle;
}

std::shared_ptr<ORLAtomicFileHandle>
ORLAtomicFileHandle::fileHandleForWritingAtPath(const std::string &path) {
    return fileHandleForWritingToURL(orl::URL::fileURLWithPath(path), nullptr);
}

ORLAtomicFileHandle::~ORLAtomicFileHandle() = default;

HostFileHandle &ORLAtomicFileHandle::backing() {
    if (!_backingHandle)
        throw orl::HostException(orl::kFileHandleOperationException,
                                 "operation on a closed atomic file handle");
    return *_backingHandle;
}

bool ORLAtomicFileHandle::writeData(const std::vector<uint8_t> &data, ErrorRef *error) {
    try {
        writeData(data);
    } catch (const orl::HostException &e) {
        setPOSIXError(error, _tempFilePath, e.reason());
        return false;
    }
    return true;
}

bool ORLAtomicFileHandle::commitChangesAndReturnError(ErrorRef *error) {
    if (!_backingHandle || _tempFilePath.empty()) {
        errno = EBADF;
        setPOSIXError(error, _destFilePath, "commit on a closed handle");
        return false;
    }
    // The content must be on disk before the name points at it.
    ErrorRef syncError;
    if (!_backingHandle->synchronize(&syncError)) {
        int err = EIO;
        if (syncError && syncError->domain() == orl::kPOSIXErrorDomain)
            err = static_cast<int>(syncError->code());
        else if (syncError && syncError->underlyingError())
            err = static_cast<int>(syncError->underlyingError()->code());
        unlink(_tempFilePath.c_str());
        errno = err;
        setPOSIXError(error, _tempFilePath, "fsync failed");
        return false;
    }
    auto &renameHook = orl::hooks().rename;
    int rc = renameHook ? renameHook(_tempFilePath.c_str(), _destFilePath.c_str())
                        : ::rename(_tempFilePath.c_str(), _destFilePath.c_str());
    if (rc != 0) {
        int err = errno;
        unlink(_tempFilePath.c_str());
        errno = err;
        setPOSIXError(error, _destFilePath, "rename failed");
        return false;
    }
    _tempFilePath.clear();
    // Make the new name durable.
    // The destination path is absolute (it comes from a file URL), so it always has a directory.
    const std::string dir = orl::path::deletingLastComponent(_destFilePath);
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = true;
    if (dirfd < 0) {
        setPOSIXError(error, dir, "directory fsync failed");
        ok = false;
    } else {
        auto &fsyncHook = orl::hooks().fsyncDirectory;
        if ((fsyncHook ? fsyncHook(dirfd) : fsync(dirfd)) != 0) {
            int err = errno;
            close(dirfd);
            errno = err;
            setPOSIXError(error, dir, "directory fsync failed");
            ok = false;
        } else {
            close(dirfd);
        }
    }
    closeFile();
    return ok;
}

void ORLAtomicFileHandle::closeFile() {
    if (!_tempFilePath.empty()) {
        unlink(_tempFilePath.c_str());
        _tempFilePath.clear();
    }
    if (_backingHandle) {
        _backingHandle->closeFile();
        _backingHandle.reset();
    }
}

void ORLAtomicFileHandle::writeData(const std::vector<uint8_t> &data) {
    backing().writeData(data);
}
bool ORLAtomicFileHandle::synchronize(ErrorRef *error) {
    if (!_backingHandle) {
        errno = EBADF;
        setPOSIXError(error, _destFilePath, "synchronize on a closed handle");
        return false;
    }
    return _backingHandle->synchronize(error);
}
std::vector<uint8_t> ORLAtomicFileHandle::availableData() {
    return backing().availableData();
}
std::vector<uint8_t> ORLAtomicFileHandle::readDataOfLength(size_t length) {
    return backing().readDataOfLength(length);
}
std::vector<uint8_t> ORLAtomicFileHandle::readDataToEndOfFile() {
    return backing().readDataToEndOfFile();
}
std::optional<std::vector<uint8_t>> ORLAtomicFileHandle::readDataToEndOfFile(ErrorRef *error) {
    return backing().readDataToEndOfFile(error);
}
uint64_t ORLAtomicFileHandle::offsetInFile() {
    return backing().offsetInFile();
}
void ORLAtomicFileHandle::seekToFileOffset(uint64_t offset) {
    backing().seekToFileOffset(offset);
}
uint64_t ORLAtomicFileHandle::seekToEndOfFile() {
    return backing().seekToEndOfFile();
}
bool ORLAtomicFileHandle::truncateAtOffset(uint64_t offset, ErrorRef *error) {
    return backing().truncateAtOffset(offset, error);
}
