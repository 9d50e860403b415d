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
    if (_containerDirectory.valid() && path == _containerDirectoryPath) return _containerDirectory.get();
    _containerDirectory =
        ScopedDescriptor(open(path::normalized(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!_containerDirectory.valid()) return -1;
    _containerDirectoryPath = path;
    return _containerDirectory.get();
}

int RunDescriptors::keptFolder(const std::string &path) {
    // The folder asked for becomes the newest: one the caller holds is never the first to go.
    for (auto it = _keptFolders.begin(); it != _keptFolders.end(); ++it)
        if (it->first == path) {
            std::rotate(it, it + 1, _keptFolders.end());
            return _keptFolders.back().second.get();
        }
    return -1;
}

int RunDescriptors::keepFolder(const std::string &path, ScopedDescriptor folder) {
    if (_keptFolders.size() >= kMaxKeptFolders) _keptFolders.erase(_keptFolders.begin());
    _keptFolders.emplace_back(path, std::move(folder));
    return _keptFolders.back().second.get();
}

void RunDescriptors::forgetKeptFolders() {
    if (!_held) _keptFolders.clear();
}

} // namespace orl
