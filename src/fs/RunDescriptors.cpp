/*
 * Holds folders open across the operations of one run, so later steps reach the same directory
 * without resolving its path again. The container directory sits in one of two slots, privately
 * opened or shared, under a single recorded path. Kept folders form a vector ordered by use: a
 * lookup moves its entry to the back, and an insertion into a full list evicts from the front.
 */
#include "fs/RunDescriptors.h"

#include <orl/Path.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace orl {

namespace {
// The folders one run keeps at most; a migration uses two or four.
constexpr size_t kMaxKeptFolders = 8;
} // namespace

RunDescriptors::RunDescriptors() = default;
RunDescriptors::~RunDescriptors() = default;

int RunDescriptors::containerDirectory(const std::string &path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Compared as spelled, before normalization, so another spelling of the same folder replaces
    // the descriptor.
    if (path == _containerDirectoryPath) {
        if (_sharedContainerDirectory) return _sharedContainerDirectory->descriptor();
        if (_containerDirectory.valid()) return _containerDirectory.get();
    }
    _sharedContainerDirectory.reset();
    _containerDirectory =
        ScopedDescriptor(open(path::normalized(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The recorded path stays unchanged, but both slots are empty by now, so a call with the old
    // path opens afresh too.
    if (!_containerDirectory.valid()) return -1;
    _containerDirectoryPath = path;
    return _containerDirectory.get();
}

void RunDescriptors::useContainerDirectory(const std::string &path, ContainerDirectoryRef directory) {
    _containerDirectory.reset();
    _sharedContainerDirectory = std::move(directory);
    _containerDirectoryPath = path;
}

const RunDescriptors::KeptFolder *RunDescriptors::keptFolder(const std::string &path) {
    // The folder asked for becomes the newest: one the caller holds is never the first to go.
    for (auto it = _keptFolders.begin(); it != _keptFolders.end(); ++it)
        if (it->path == path) {
            // With a, b, c kept, asking for a leaves b, c, a.
            std::rotate(it, it + 1, _keptFolders.end());
            return &_keptFolders.back();
        }
    return nullptr;
}

int RunDescriptors::keepFolder(const std::string &path, ScopedDescriptor folder, const struct stat &status) {
    // Dropping the old entry first keeps one entry per path and lets a full list replace it
    // without evicting another folder.
    dropKeptFolder(path);
    if (_keptFolders.size() >= kMaxKeptFolders) _keptFolders.erase(_keptFolders.begin());
    _keptFolders.push_back(KeptFolder{path, std::move(folder), status.st_dev, status.st_ino});
    return _keptFolders.back().folder.get();
}

void RunDescriptors::dropKeptFolder(const std::string &path) {
    std::erase_if(_keptFolders, [&](const KeptFolder &kept) { return kept.path == path; });
}

void RunDescriptors::forgetKeptFolders() {
    forgetArchiveSource();
    if (!_held) _keptFolders.clear();
}

void RunDescriptors::forgetArchiveSource() {
    _archiveSource.folder.reset();
    _archiveSource.path.clear();
}

} // namespace orl
