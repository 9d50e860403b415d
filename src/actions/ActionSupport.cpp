/*
 * Turns the path text of an action into something that can be acted on. evaluateSpecification
 * gives the URL, makeParentFolder prepares the folder above it, and writablePath or
 * openWritableFolder then finds where to write. Paths at or under the container directory go
 * through resolveInside, which reports a link that leads out instead of following it, while other
 * paths are used as given. The backup marking tries one direct walk first and falls back to the
 * same resolution when that walk does not succeed.
 */
#include "actions/ActionSupport.h"

#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"
#include "fs/ContainerRun.h"
#include "hostfs/BackupExclusion.h"
#include "mutable/Makedir.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

namespace orl {

// Searches the whole text, so the variable counts wherever it stands: both "${RealHome}/x" and
// "a/${REALHOME}" match. The needle must stay free of regional letters, since tolower works on one
// byte at a time.
bool namesRealHome(const std::string &specification) {
    static const std::string needle = "${realhome}";
    auto it = std::search(
        specification.begin(), specification.end(), needle.begin(), needle.end(), [](char a, char b) {
            // tolower is undefined for negative values other than EOF, which a plain char holding
            // a UTF-8 byte can be, hence the casts.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    return it != specification.end();
}

std::optional<URL> evaluateSpecification(ContainerRun &run, const std::string &specification, Rebase rebase,
                                         ErrorRef *error) {
    const ORLMutableContainer &container = run.container();
    auto url = container.evaluatePathSpecification(specification, run.fileManager(), error);
    if (!url) return std::nullopt;
    // The test reads the unevaluated text, so a path that merely turns out to lie in the real home
    // is still rebased.
    if (rebase == Rebase::IntoContainer && !namesRealHome(specification))
        return container.rebasedFileURL(*url);
    return url;
}

// Makes the folder above only: for "/a/b/c" it asks makedir for "/a/b" and leaves "c" to the
// caller.
bool makeParentFolder(const std::string &path, ContainerRun &run, ErrorRef *error) {
    return makedir(path::deletingLastComponent(path), run, MakedirLinks::Follow, error);
}

namespace {

// `path` resolved beneath the run's container directory (Failed with the errno when that cannot
// be opened).
ContainedPath resolveInside(ContainerRun &run, const std::string &path, FinalLink finalLink) {
    const ORLMutableContainer &container = run.container();
    const int rootfd = run.containerDirectory();
    // Without a descriptor of the container directory, the overload that takes only its path is
    // used; the outcome still arrives as a status, so callers need no separate case.
    if (rootfd < 0)
        return ContainedPath::resolve(container.containerPath(), path, finalLink, container.dataPath());
    return ContainedPath::resolve(rootfd, container.containerPath(), path, finalLink, container.dataPath());
}

} // namespace

// `*resolved` is set to the plain path before any check, so each return of true leaves a usable
// path there. `resolved` must not be null.
bool writablePath(ContainerRun &run, const std::string &path, std::string *resolved, ErrorRef *error) {
    const ORLMutableContainer &container = run.container();
    *resolved = path;
    if (run.fileManagerConfines()) return true;
    if (!path::isAtOrUnder(path, container.containerPath())) return true;
    // A link at the last component is the item to be written or replaced, so it is not followed;
    // only links on the way to it are.
    auto place = resolveInside(run, path, FinalLink::NotFollowed);
    switch (place.status()) {
    case ContainedPath::Status::Escapes:
        return setLeadsOutOfContainerError(container, path, error);
    case ContainedPath::Status::Found:
    // A missing item is accepted like a found one, because a destination often does not exist yet.
    case ContainedPath::Status::Missing:
        *resolved = place.path();
        return true;
    case ContainedPath::Status::Failed:
        // ENOTDIR and the like: the file manager's own call reports it.
        return true;
    }
    return true;
}

// Follows a final link, unlike writablePath, because the caller wants the folder whose entries it
// will write, not the link that names it.
ScopedDescriptor openWritableFolder(ContainerRun &run, const std::string &path, ErrorRef *error) {
    const ORLMutableContainer &container = run.container();
    if (!path::isAtOrUnder(path, container.containerPath())) {
        ScopedDescriptor folder(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) storeError(error, HostError::posix(errno, "cannot open the folder", path));
        return folder;
    }
    auto place = resolveInside(run, path, FinalLink::Followed);
    if (place.status() == ContainedPath::Status::Escapes) {
        setLeadsOutOfContainerError(container, path, error);
        return ScopedDescriptor();
    }
    // Covers both Missing and Failed: a folder must exist before it can be opened, so here a
    // missing one is an error.
    if (place.status() != ContainedPath::Status::Found) {
        storeError(error, HostError::posix(place.error(), "cannot open the folder", path));
        return ScopedDescriptor();
    }
    // Opens the item that the resolution found instead of walking `path` again, where a link could
    // have changed in between.
    ScopedDescriptor folder(place.openItem(O_PATH | O_DIRECTORY));
    if (!folder.valid()) storeError(error, HostError::posix(errno, "cannot open the folder", path));
    return folder;
}

bool markFolderFoundBeneath(ContainerRun &run, const std::string &path, BackupExclusion mark) {
    // Opened for reading because the kernel refuses operations such as fsetxattr on an O_PATH
    // descriptor. RESOLVE_NO_SYMLINKS rejects links in every component, where O_NOFOLLOW alone
    // looks at the last one.
    ScopedDescriptor folder = run.openBeneath(
        path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
    return folder.valid() &&
           setOpenFolderExcludedFromBackup(folder.get(), path, mark == BackupExclusion::Exclude, nullptr);
}

bool setContainerItemExcludedFromBackup(ContainerRun &run, const std::string &path, BackupExclusion mark,
                                        ErrorRef *error) {
    const bool exclude = mark == BackupExclusion::Exclude;
    const ORLMutableContainer &container = run.container();
    // Failure here is not final and carries no error; the steps below start afresh and find the
    // reason.
    if (markFolderFoundBeneath(run, path, mark)) return true;
    if (!path::isAtOrUnder(path, container.containerPath()))
        return setItemExcludedFromBackup(path, exclude, false, error);
    auto place = resolveInside(run, path, FinalLink::NotFollowed);
    if (place.status() == ContainedPath::Status::Escapes)
        return setLeadsOutOfContainerError(container, path, error);
    // A found item also needs a parent descriptor, as the marking works by folder and name. When
    // the resolution holds no errno, EINVAL stands in, so that the error never carries code 0.
    if (place.status() != ContainedPath::Status::Found || place.parentDescriptor() < 0)
        return storeError(error,
                          HostError::posix(place.error() ? place.error() : EINVAL, "backup exclusion", path));
    return setContainedItemExcludedFromBackupAt(place.parentDescriptor(), place.name(), exclude, error);
}

} // namespace orl
