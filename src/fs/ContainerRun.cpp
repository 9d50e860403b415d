#include "fs/ContainerRun.h"

#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    // What a file manager working without the run's descriptors changes, they cannot see.
    if (!_confines) descriptors().forgetArchiveSource();
    container._run = this;
    if (!_enclosing && !container.containerPath().empty()) {
        // The container directory the object kept from its last operation, when the path still
        // names it, serves for the lock and as the run's descriptor of the container directory.
        if (auto directory =
                ContainerDirectory::current(container._containerDirectory, container.containerPath())) {
            _descriptors.useContainerDirectory(container.containerPath(), directory);
            _lock = ContainerLock::acquire(container.containerPath(), directory, &_lockError);
        } else {
            _lock = ContainerLock::acquire(container.containerPath(), false, &_lockError);
        }
    }
}

bool ContainerRun::lock(ErrorRef *error, bool create) {
    ContainerRun &outer = *_outermost;
    if (outer._lock) return true;
    const bool missing = !outer._lockError || outer._lockError->isDomain(kPOSIXErrorDomain, ENOENT);
    if (!missing) return storeError(error, outer._lockError);
    if (!create) return true;
    outer._lockError.reset();
    outer._lock = ContainerLock::acquire(_container.containerPath(), true, &outer._lockError);
    if (outer._lock) return true;
    return storeError(error, outer._lockError);
}

ContainerRun::~ContainerRun() {
    if (!_confines) descriptors().forgetArchiveSource();
    if (_lent) _fileManager.returnRunDescriptors();
    _container._run = _enclosing;
}

int ContainerRun::containerDirectory() {
    return descriptors().containerDirectory(_container.containerPath());
}

// Whether `path` (a folder inside the container directory `root`, or outside it) names the folder
// `kept` now: inside, resolved by the kernel beneath the run's container directory (a link on the
// way is followed only while it stays beneath, as the containment walk follows it); outside, by its
// path. Any failure (a link out, a missing or replaced folder) says no.
bool ContainerRun::stillNames(const std::string &path, const RunDescriptors::KeptFolder &kept) {
    const Place place = placeOf(path);
    struct stat now {};
    if (!place.inside) {
        if (stat(place.normal.c_str(), &now) != 0) return false;
    } else {
        ScopedDescriptor found = openBeneath(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!found.valid() || fstat(found.get(), &now) != 0) return false;
    }
    return now.st_dev == kept.device && now.st_ino == kept.inode;
}

int ContainerRun::keptFolder(const std::string &path) {
    const RunDescriptors::KeptFolder *kept = descriptors().keptFolder(path);
    if (!kept) return -1;
    if (stillNames(path, *kept)) return kept->folder.get();
    descriptors().dropKeptFolder(path);
    return -1;
}

void ContainerRun::forgetKeptFolders() {
    descriptors().forgetKeptFolders();
}

bool ContainerRun::moveKeepingFolders(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    RunDescriptors::HoldKeptFolders hold(descriptors());
    return _fileManager.moveItemAt(src, dst, error);
}

ScopedDescriptor ContainerRun::openBeneath(const std::string &path, int flags, uint64_t resolve) {
    const Place place = placeOf(path);
    if (!place.inside) {
        errno = EXDEV;
        return ScopedDescriptor();
    }
    const int rootfd = containerDirectory();
    if (rootfd < 0) return ScopedDescriptor();
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
    const std::string relative = place.normal.substr(place.root.size() + 1);
    return ScopedDescriptor(
        static_cast<int>(syscall(SYS_openat2, rootfd, relative.c_str(), &how, sizeof how)));
}

ContainerRun::Place ContainerRun::placeOf(const std::string &path) const {
    Place place;
    place.path = std::string(path::withoutTrailingSlashes(path));
    place.root = path::normalized(_container.containerPath());
    place.normal = path::normalized(place.path);
    place.inside = !place.root.empty() && place.path.find('\0') == std::string::npos &&
                   place.normal != place.root && path::isAtOrUnder(place.normal, place.root);
    return place;
}

int ContainerRun::keepFolder(const std::string &path, ErrorRef *error) {
    if (const int kept = keptFolder(path); kept >= 0) return kept;
    const Place place = placeOf(path);
    const std::string &p = place.path, &root = place.root, &normal = place.normal;
    ScopedDescriptor folder;
    if (!place.inside) {
        folder = ScopedDescriptor(open(normal.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) storeError(error, HostError::posix(errno, "cannot open the folder", p));
    } else if (const int rootfd = containerDirectory(); rootfd < 0) {
        storeError(error, HostError::posix(errno ? errno : EIO, "cannot open the folder", p));
    } else {
        auto place = ContainedPath::resolve(rootfd, root, p, FinalLink::Followed, _container.dataPath());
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
    struct stat status {};
    if (folder.valid() && fstat(folder.get(), &status) != 0) {
        storeError(error, HostError::posix(errno, "cannot open the folder", p));
        folder.reset();
    }
    if (!folder.valid()) return -1;
    return descriptors().keepFolder(path, std::move(folder), status);
}

} // namespace orl
