#include "fs/ContainerRun.h"

#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"

#include <cerrno>
#include <fcntl.h>

namespace orl {

ContainerRun::ContainerRun(ORLMutableContainer &container, HostFileManager &fileManager)
    : _container(container), _fileManager(fileManager), _enclosing(container._run),
      _outermost(_enclosing ? _enclosing->_outermost : this) {
    // An enclosing run that works through the same file manager has lent it the descriptors
    // already (or found that it takes none).
    const ContainerRun *same = _enclosing;
    while (same && &same->_fileManager != &fileManager)
        same = same->_enclosing;
    if (same) {
        _confines = same->_confines;
    } else {
        _confines = _lent = fileManager.borrowRunDescriptors(container, descriptors());
    }
    container._run = this;
}

ContainerRun::~ContainerRun() {
    if (_lent) _fileManager.returnRunDescriptors();
    _container._run = _enclosing;
}

int ContainerRun::containerDirectory() {
    return descriptors().containerDirectory(_container.containerPath());
}

int ContainerRun::keptFolder(const std::string &path) {
    return descriptors().keptFolder(path);
}

void ContainerRun::forgetKeptFolders() {
    descriptors().forgetKeptFolders();
}

bool ContainerRun::moveKeepingFolders(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    RunDescriptors::HoldKeptFolders hold(descriptors());
    return _fileManager.moveItemAt(src, dst, error);
}

int ContainerRun::keepFolder(const std::string &path, ErrorRef *error) {
    if (const int kept = keptFolder(path); kept >= 0) return kept;
    const std::string p(path::withoutTrailingSlashes(path));
    const std::string root = path::normalized(_container.containerPath());
    const std::string normal = path::normalized(p);
    const bool inside = !root.empty() && p.find('\0') == std::string::npos && normal != root &&
                        path::isAtOrUnder(normal, root);
    ScopedDescriptor folder;
    if (!inside) {
        folder = ScopedDescriptor(open(normal.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) storeError(error, HostError::posix(errno, "cannot open the folder", p));
    } else if (const int rootfd = containerDirectory(); rootfd < 0) {
        storeError(error, HostError::posix(errno ? errno : EIO, "cannot open the folder", p));
    } else {
        auto place = ContainedPath::resolve(rootfd, root, p, true, _container.dataPath());
        if (place.status() == ContainedPath::Status::Escapes) {
            setLeadsOutOfContainerError(_container, p, error);
        } else if (place.status() != ContainedPath::Status::Found) {
            storeError(error, HostError::posix(place.error(), "cannot open the folder", p));
        } else {
            // Opened from the folder the walk checked, without following its name again.
            folder = ScopedDescriptor(place.openItem(O_PATH | O_DIRECTORY));
            if (!folder.valid()) storeError(error, HostError::posix(errno, "cannot open the folder", p));
        }
    }
    if (!folder.valid()) return -1;
    return descriptors().keepFolder(path, std::move(folder));
}

} // namespace orl
