/*
 * Writes a file so that the destination keeps its old content until the complete new content
 * replaces it: bytes go to a temporary file in the same folder, and a commit renames that file
 * into place. The factories all end in make, which takes over a descriptor of the folder; the
 * temporary file is created, renamed and removed through that descriptor, while the stored paths
 * serve error texts. Commit syncs the content, renames, syncs the folder if that is switched on,
 * then closes. Closing without a commit deletes the temporary file. Afterwards plain reads, writes
 * and seeks throw, while commit and synchronize report EBADF.
 */
#include <orl/HostFileManager.h>
#include <orl/ORLAtomicFileHandle.h>
#include <orl/Path.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace orl {

namespace {

// Stores a POSIX error built from the current errno: "<message>: <strerror>", with exactly the
// file path and the description.
void setPOSIXError(ErrorRef *error, const std::string &path, const std::string &message) {
    // Read first, since building the error may change errno. Code that cleans up before reporting
    // saves errno and sets it again just before calling this.
    const int err = errno;
    storeError(error, HostError::posix(err, message, path));
}

// Counts the terminating NUL, as make compares it with templ.size() + 1: a template of 1023
// characters passes, one of 1024 fails with ENAMETOOLONG.
constexpr size_t kTemplateBufferSize = 1024;

// A descriptor of the folder `fd` names that fsync accepts (O_PATH descriptors it refuses).
int readableFolder(int fd) {
    // The caller keeps its descriptor; the result is a separate one to close, or -1 with errno
    // set. Duplicating an O_PATH descriptor would give another O_PATH descriptor, so "." is opened
    // through it instead.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    if (flags & O_PATH) return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

} // namespace

} // namespace orl

using orl::setPOSIXError;

// Owns `folder` from the call on: the handle keeps it on success and `fail` closes it otherwise. A
// negative `folder` means that opening it failed and errno says why.
std::shared_ptr<ORLAtomicFileHandle> ORLAtomicFileHandle::make(int folder, const std::string &name,
                                                               const std::string &path,
                                                               std::shared_ptr<HostFileManager> fileManager,
                                                               ErrorRef *error) {
    const std::string dir = orl::path::deletingLastComponent(path);
    const std::string prefix = fmt::format(".{}.", name);
    // Serves the length check and the error text; the real name comes from createTemporaryFileAt.
    // For the name "a.txt" the prefix is ".a.txt." and the template ends in ".a.txt.XXXXXX".
    const std::string templ = orl::path::appendingComponent(dir, prefix + "XXXXXX");
    // Takes the error by value because close may overwrite errno before it is reported.
    auto fail = [&](int err) {
        if (folder >= 0) close(folder);
        errno = err;
        setPOSIXError(error, templ, "mkstemp failed");
        return nullptr;
    };
    if (folder < 0) return fail(errno);
    if (templ.size() + 1 > orl::kTemplateBufferSize) return fail(ENAMETOOLONG);
    if (!orl::path::isSingleName(name)) return fail(EINVAL);
    std::string tempName;
    int fd = fileManager->createTemporaryFileAt(folder, prefix, &tempName);
    if (fd < 0) return fail(errno);
    std::shared_ptr<ORLAtomicFileHandle> handle(new ORLAtomicFileHandle());
    handle->_fileManager = std::move(fileManager);
    handle->_folder = folder;
    handle->_backingHandle = handle->_fileManager->fileHandleForTemporaryFile(fd);
    handle->_tempName = std::move(tempName);
    handle->_destName = name;
    handle->_tempFilePath = orl::path::appendingComponent(dir, handle->_tempName);
    handle->_destFilePath = path;
    return handle;
}

std::shared_ptr<ORLAtomicFileHandle> ORLAtomicFileHandle::fileHandleForWritingToURL(const orl::URL &url,
                                                                                    ErrorRef *error) {
    return fileHandleForWritingToURL(url, nullptr, error);
}

std::shared_ptr<ORLAtomicFileHandle> ORLAtomicFileHandle::fileHandleForWritingToURL(
    const orl::URL &url, std::shared_ptr<HostFileManager> fileManager, ErrorRef *error) {
    if (!fileManager) fileManager = HostFileManager::defaultManager();
    const std::string &path = url.path();
    const std::string dir = orl::path::deletingLastComponent(path);
    // c_str() would end at an embedded NUL and open a different folder, so such a path is not
    // opened and make reports EILSEQ.
    int folder =
        dir.find('\0') == std::string::npos ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (folder < 0 && dir.find('\0') != std::string::npos) errno = EILSEQ;
    return make(folder, url.lastPathComponent(), path, std::move(fileManager), error);
}

std::shared_ptr<ORLAtomicFileHandle>
ORLAtomicFileHandle::fileHandleForWritingAtPath(const std::string &path) {
    return fileHandleForWritingToURL(orl::URL::fileURLWithPath(path), nullptr, nullptr);
}

std::shared_ptr<ORLAtomicFileHandle>
ORLAtomicFileHandle::fileHandleForWritingAt(int folder, const std::string &name, const std::string &path,
                                            std::shared_ptr<HostFileManager> fileManager, ErrorRef *error) {
    if (!fileManager) fileManager = HostFileManager::defaultManager();
    // make will own and close the duplicate, never the caller's descriptor. If duplicating fails,
    // the negative result and its errno pass through make as the error.
    return make(orl::readableFolder(folder), name, path, std::move(fileManager), error);
}

ORLAtomicFileHandle::~ORLAtomicFileHandle() {
    // closeFile sets _folder to -1, so a handle already closed does not close the descriptor
    // number twice.
    if (_folder >= 0) close(_folder);
}

HostFileHandle &ORLAtomicFileHandle::backing() {
    if (!_backingHandle)
        throw orl::HostException(orl::kFileHandleOperationException,
                                 "operation on a closed atomic file handle");
    return *_backingHandle;
}

// An empty _tempName means committed or already removed, which makes repeated calls harmless.
// unlinkat may change errno, so a caller that still needs it saves it first.
void ORLAtomicFileHandle::removeTemporaryFile() {
    if (_tempName.empty()) return;
    if (_folder >= 0) unlinkat(_folder, _tempName.c_str(), 0);
    // The path stays known until a commit succeeds.
    _tempName.clear();
}

// Turns the exception of the throwing overload into an error. setPOSIXError appends the errno text
// itself, so with ENOSPC a reason "writeData: No space left on device" is first cut back to
// "writeData".
bool ORLAtomicFileHandle::writeData(const std::vector<uint8_t> &data, ErrorRef *error) {
    try {
        writeData(data);
    } catch (const orl::HostException &e) {
        // The host handle's reason names the error already ("writeData: <strerror>"); it is said
        // once.
        const int err = errno;
        std::string reason = e.reason();
        const std::string named = std::string(": ") + std::strerror(err);
        if (reason.size() >= named.size() &&
            reason.compare(reason.size() - named.size(), named.size(), named) == 0)
            reason.resize(reason.size() - named.size());
        errno = err;
        setPOSIXError(error, _tempFilePath, reason);
        return false;
    }
    return true;
}

bool ORLAtomicFileHandle::commitChangesAndReturnError(ErrorRef *error) {
    if (!_backingHandle || _tempName.empty()) {
        errno = EBADF;
        setPOSIXError(error, _destFilePath, "commit on a closed handle");
        return false;
    }
    // The content must be on disk before the name points at it.
    ErrorRef syncError;
    if (!_backingHandle->synchronize(&syncError)) {
        // Looks for the most exact code: the error's own if it is a POSIX one, else that of its
        // underlying error, else EIO.
        int err = EIO;
        if (syncError && syncError->domain() == orl::kPOSIXErrorDomain)
            err = static_cast<int>(syncError->code());
        else if (syncError && syncError->underlyingError())
            err = static_cast<int>(syncError->underlyingError()->code());
        // Empties _tempName, so a second commit ends in EBADF, but leaves _tempFilePath for the
        // message below.
        removeTemporaryFile();
        errno = err;
        setPOSIXError(error, _tempFilePath, "fsync failed");
        return false;
    }
    if (_fileManager->replaceItemAt(_folder, _tempName, _folder, _destName) != 0) {
        int err = errno;
        removeTemporaryFile();
        errno = err;
        setPOSIXError(error, _destFilePath, "rename failed");
        return false;
    }
    // The name is no longer this handle's. Left set, it would make closeFile unlink whatever bears
    // it by then.
    _tempName.clear();
    _tempFilePath.clear();
    // Make the new name durable, through the same folder descriptor.
    bool ok = true;
    // A failure here returns false although the destination already has the new content; what is
    // not assured is that the rename survives a crash. The handle is closed either way.
    if (_synchronizesFolder && _fileManager->synchronizeFolder(_folder) != 0) {
        setPOSIXError(error, orl::path::deletingLastComponent(_destFilePath), "directory fsync failed");
        ok = false;
    }
    closeFile();
    return ok;
}

void ORLAtomicFileHandle::closeFile() {
    // Must come before the folder is closed, because the unlink goes through _folder. After a
    // successful commit the name is empty and nothing is removed.
    removeTemporaryFile();
    if (_backingHandle) {
        _backingHandle->closeFile();
        _backingHandle.reset();
    }
    if (_folder >= 0) {
        close(_folder);
        _folder = -1;
    }
}

void ORLAtomicFileHandle::writeData(const std::vector<uint8_t> &data) {
    backing().writeData(data);
}
bool ORLAtomicFileHandle::synchronize(ErrorRef *error) {
    // Reports a closed handle through `error`, unlike the methods that go through backing(), which
    // throw.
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
    // On a closed handle backing() throws before `error` is looked at.
    return backing().truncateAtOffset(offset, error);
}
