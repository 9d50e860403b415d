/*
 * Carries out file operations so that an item inside the container directory is reached by a walk
 * beneath that directory's descriptor, and a link leading out is refused. Path operations build a
 * Confinement, whose locate turns a path into an Endpoint: a folder descriptor and a name for the
 * base class's descriptor forms. Operations wholly outside go to the base class by path. Nearly
 * all run inside retrying, which allows a repair of permissions and another attempt. User
 * directory lookups move the host's answer below the container's home. The descriptors come from a
 * RunDescriptors, this object's own or one lent for a run.
 */
#include <orl/ORLContainer.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/Path.h>

#include "fs/ContainedItem.h"
#include "fs/ContainedPath.h"
#include "fs/PermissionRepair.h"
#include "fs/RunDescriptors.h"
#include "hostfs/StandardDirectories.h"
#include "platform/ScopedDescriptor.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {
// Process-wide repair switch; relaxed ordering is enough, each failed attempt reads it once.
std::atomic<bool> gAutoFix{true};
} // namespace

ORLContainerFileManager::ORLContainerFileManager() = default;
ORLContainerFileManager::ORLContainerFileManager(std::shared_ptr<const ORLContainer> container)
    : _container(std::move(container)) {}
ORLContainerFileManager::~ORLContainerFileManager() = default;

// A lent set takes precedence; otherwise the object's own is made at first use and kept. The
// reference to a lent set must not be held past returnRunDescriptors.
orl::RunDescriptors &ORLContainerFileManager::descriptors() const {
    if (_lent) return *_lent;
    if (!_own) _own = std::make_unique<orl::RunDescriptors>();
    return *_own;
}

bool ORLContainerFileManager::borrowRunDescriptors(const ORLContainer &container,
                                                   orl::RunDescriptors &descriptors) {
    // Compares addresses: the descriptors are taken only for the very container object this
    // manager serves, and only one loan can be active. On false nothing changes and the manager
    // goes on with its own set.
    if (_container.get() != &container || _lent) return false;
    // Just the address is kept, so the lender must keep the set alive until it calls
    // returnRunDescriptors.
    _lent = &descriptors;
    return true;
}

void ORLContainerFileManager::returnRunDescriptors() {
    // The manager's own set was left alone during the loan, so later operations pick it up again
    // if it exists.
    _lent = nullptr;
}

void ORLContainerFileManager::setAutoFixPermissionsErrors(bool enabled) {
    gAutoFix.store(enabled, std::memory_order_relaxed);
}
bool ORLContainerFileManager::autoFixPermissionsErrors() {
    return gAutoFix.load(std::memory_order_relaxed);
}

std::optional<std::string> ORLContainerFileManager::confinementRoot() const {
    // A container with an empty path counts as no container, the same test that Confinement and
    // retrying make.
    if (!_container || _container->containerPath().empty()) return std::nullopt;
    return _container->containerPath();
}

bool ORLContainerFileManager::restorePermissions(const std::string &path) const {
    return orl::restorePermissionsBeneath(path, confinementRoot());
}

// The protocol's first attempt makes no copies: the paths for the diagnostic report become
// strings only when an attempt fails.
template <class Operation>
bool ORLContainerFileManager::retrying(const char *operation, const std::string &repairPath,
                                       std::optional<std::string_view> writePath,
                                       std::optional<std::string_view> readPath, ErrorRef *error,
                                       const Operation &hostOperation) {
    // Folders kept from earlier operations are dropped before the first attempt, so this operation
    // does not start from them. The members are tested directly because descriptors() would create
    // a set just to empty it.
    if (_lent)
        _lent->forgetKeptFolders();
    else if (_own)
        _own->forgetKeptFolders();
    auto owned = [](std::optional<std::string_view> path) {
        return path ? std::optional<std::string>(std::in_place, *path) : std::nullopt;
    };
    // May run more than once, so `hostOperation` must be repeatable; the path operations build
    // their Confinement inside it and thus resolve the path again each time. A failed attempt is
    // recorded before the retry logic sees it, and the result of recording it is the attempt's
    // result.
    auto attempt = [&](ErrorRef *slot) {
        if (hostOperation(slot)) return true;
        return recordPermissionsError(_container.get(), std::string(operation), false, owned(writePath),
                                      owned(readPath), slot);
    };
    // The same condition as confinementRoot, but as a pointer into the container, so that an
    // operation that succeeds at once copies no path.
    const std::string *root =
        _container && !_container->containerPath().empty() ? &_container->containerPath() : nullptr;
    return orl::retryOnPermissionsError(repairPath, error, attempt, root);
}

namespace {

using orl::ContainedPath;
using orl::FinalLink;
using orl::HostAccess;
using orl::ItemAt;
using orl::ScopedDescriptor;

// The umask, read without changing it (umask(2) can only set it).
mode_t currentUmask() {
    // Stands in when the status file cannot be opened or has no "Umask:" line. Setting the umask
    // and putting it back would briefly change it for the other threads, as it belongs to the
    // whole process.
    static const mode_t fallback = 022;
    FILE *status = fopen("/proc/self/status", "re");
    if (!status) return fallback;
    char line[256];
    mode_t mask = fallback;
    while (fgets(line, sizeof line, status))
        if (std::strncmp(line, "Umask:", 6) == 0) {
            // The value follows the six characters of "Umask:" and is octal; strtoul skips the tab
            // before it. A line holding 0077 gives 077, which is 63 in decimal.
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
            break;
        }
    fclose(status);
    return mask;
}

// One end of an operation: the folder that holds the item and its name there. Inside the
// container both come from the walk beneath the container directory; outside it the folder is
// opened by its path (such paths are not confined).
struct Endpoint {
    std::string path; // as given, without trailing slashes
    std::optional<ContainedPath> place;
    ScopedDescriptor outsideFolder;
    std::string outsideName;

    // `place` is set once the walk has run, so its presence decides which pair of folder and name
    // is valid; the two are never mixed.
    int folder() const { return place ? place->parentDescriptor() : outsideFolder.get(); }
    const std::string &name() const { return place ? place->name() : outsideName; }
    // The ItemAt carries a bare descriptor number, so this Endpoint must outlive the operation
    // that uses it: an outside folder is closed together with it.
    ItemAt item() const { return ItemAt{folder(), name(), path}; }
    bool exists() const { return place && place->status() == ContainedPath::Status::Found; }
};

// Whether the item an operation names must exist already (its source) or may be missing (a
// destination, a link to make).
enum class Presence { MustExist, MayBeMissing };

// The container's confinement for one operation, from the file manager's descriptor of the
// container directory.
class Confinement {
  public:
    Confinement(const ORLContainer *container, orl::RunDescriptors &descriptors)
        : _container(container), _descriptors(descriptors) {
        // Without a container path _root stays empty, and an empty root makes covers answer false
        // for every path.
        if (_container && !_container->containerPath().empty())
            _root = orl::path::normalized(_container->containerPath());
    }
    // Whether `path` names something strictly inside the container directory (the container
    // directory itself is acted on by its path, like anything outside).
    bool covers(const std::string &path) const {
        // Decides by text alone; where links lead is found out by the walk in locate. With the
        // root "/c", the path "/c/b" is covered and "/c" is not. A path with an embedded NUL is
        // not covered either, so a single-item operation leaves it to the host's path form.
        if (_root.empty() || path.find('\0') != std::string::npos) return false;
        const std::string p = orl::path::normalized(path);
        return p != _root && orl::path::isAtOrUnder(p, _root);
    }
    // Locates the item `path` itself (a final link is not followed). Inside the container: EXDEV
    // when a link leads out; the walk's errno when it stops; ENOENT (4) when the item must exist
    // and is missing, or when its folder is.
    bool locate(const std::string &rawPath, Presence presence, HostAccess access, const std::string &what,
                Endpoint *end, ErrorRef *error) const {
        // Fills `end` or stores an error and returns false; the value of the error setters is
        // passed on as that false. `access` and `what` shape the error only and do not change how
        // the item is found.
        end->path = std::string(orl::path::withoutTrailingSlashes(rawPath));
        if (!covers(end->path)) {
            const std::string p = orl::path::normalized(end->path);
            // O_PATH is enough for a folder that only anchors later calls and needs no read
            // permission on it. `presence` is not looked at for an outside item: a missing source
            // shows up when the operation itself runs.
            end->outsideFolder = ScopedDescriptor(
                open(orl::path::deletingLastComponent(p).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            end->outsideName = orl::path::lastComponent(p);
            if (!end->outsideFolder.valid()) return orl::setHostError(error, errno, access, end->path, what);
            return true;
        }
        if (rootDescriptor() < 0) return orl::setHostError(error, openError(), access, end->path, what);
        // The final link is not followed, so removing, moving or changing an item acts on the link
        // and not on what it points to. Links in the folders above it are still judged by the
        // walk.
        end->place.emplace(ContainedPath::resolve(_rootfd, _root, end->path, orl::FinalLink::NotFollowed,
                                                  _container->dataPath()));
        const auto &place = *end->place;
        switch (place.status()) {
        case ContainedPath::Status::Escapes:
            return orl::setLeadsOutOfContainerError(*_container, end->path, error);
        case ContainedPath::Status::Found:
            // An item found without a parent descriptor gives no folder and name to act through,
            // so it is refused with EINVAL.
            if (place.parentDescriptor() >= 0) return true;
            return orl::setHostError(error, EINVAL, access, end->path, what);
        case ContainedPath::Status::Missing:
            // A missing item is acceptable only if its folder was reached, because the operation
            // needs that folder's descriptor to make the new entry. With the folder missing as
            // well, even a destination fails.
            if (presence == Presence::MayBeMissing && place.parentDescriptor() >= 0) return true;
            return orl::setWalkError(place, access, end->path, what, error);
        case ContainedPath::Status::Failed:
            break;
        }
        return orl::setWalkError(place, access, end->path, what, error);
    }
    // The run's descriptor of the container directory, opened when first needed: an operation on
    // the container directory itself or outside it opens nothing.
    int rootDescriptor() const {
        // Opens at most once per Confinement: a descriptor or an error, once stored, stops further
        // tries. Another attempt by retrying builds a new Confinement and so may try again. The
        // descriptor belongs to the RunDescriptors and is not closed here.
        if (_rootfd < 0 && !_openError && !_root.empty()) {
            _rootfd = _descriptors.containerDirectory(_container->containerPath());
            // Zero means that nothing has been tried yet, so a failure that left errno at 0 is
            // stored as EIO.
            if (_rootfd < 0) _openError = errno ? errno : EIO;
        }
        return _rootfd;
    }
    int openError() const { return _openError ? _openError : EIO; }
    const std::string &root() const { return _root; }

  private:
    const ORLContainer *_container;
    orl::RunDescriptors &_descriptors;
    std::string _root;
    mutable int _rootfd = -1; // the run's
    mutable int _openError = 0;
};

// The operations of two items (move, copy, link) through their descriptor forms when either end
// lies inside the container; `host` otherwise.
template <typename AtForm, typename PathForm>
bool twoItems(const Confinement &confinement, const std::string &src, const std::string &dst,
              const std::string &what, ErrorRef *error, AtForm atForm, PathForm pathForm) {
    // One covered end is enough to leave the path form. Copying "/out/a" to "/c/b" with the root
    // "/c" opens "/out" by its path and pairs it with "a", while "/c/b" is located by the walk;
    // both then go to the descriptor form together.
    if (!confinement.covers(src) && !confinement.covers(dst)) return pathForm();
    Endpoint from, to;
    // The source comes first, so when both ends are at fault the source's error is the one
    // reported. Both Endpoints stay alive until atForm returns, which keeps their descriptors
    // open.
    if (!confinement.locate(src, Presence::MustExist, HostAccess::Write, what, &from, error)) return false;
    if (!confinement.locate(dst, Presence::MayBeMissing, HostAccess::Write, what, &to, error)) return false;
    return atForm(from.item(), to.item());
}

} // namespace

bool ORLContainerFileManager::copyItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    // The destination is the path to repair, and the source is given only for the report.
    return retrying("copyItem", dst, dst, src, error, [&](ErrorRef *e) {
        return twoItems(
            Confinement(_container.get(), descriptors()), src, dst,
            fmt::format("could not copy \"{}\" to \"{}\"", src, dst), e,
            [&](const ItemAt &a, const ItemAt &b) { return HostFileManager::copyItemAt(a, b, e); },
            [&] { return HostFileManager::copyItem(src, dst, e); });
    });
}
bool ORLContainerFileManager::copyItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error) {
    return retrying("copyItem", dst.path(), dst.path(), src.path(), error, [&](ErrorRef *e) {
        // A path taken from a URL that is not a file URL says nothing about the container, so the
        // base class's URL form deals with it before any confinement.
        if (!src.isFileURL() || !dst.isFileURL()) return HostFileManager::copyItem(src, dst, e);
        return twoItems(
            Confinement(_container.get(), descriptors()), src.path(), dst.path(),
            fmt::format("could not copy \"{}\" to \"{}\"", src.path(), dst.path()), e,
            [&](const ItemAt &a, const ItemAt &b) { return HostFileManager::copyItemAt(a, b, e); },
            [&] { return HostFileManager::copyItem(src, dst, e); });
    });
}
bool ORLContainerFileManager::moveItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    // Both ends are resolved anew at each attempt, so a source or destination folder that the
    // repair has made reachable is found the second time.
    return retrying("moveItem", dst, dst, src, error, [&](ErrorRef *e) {
        return twoItems(
            Confinement(_container.get(), descriptors()), src, dst,
            fmt::format("could not move \"{}\" to \"{}\"", src, dst), e,
            [&](const ItemAt &a, const ItemAt &b) { return HostFileManager::moveItemAt(a, b, e); },
            [&] { return HostFileManager::moveItem(src, dst, e); });
    });
}
bool ORLContainerFileManager::moveItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error) {
    return retrying("moveItem", dst.path(), dst.path(), src.path(), error, [&](ErrorRef *e) {
        if (!src.isFileURL() || !dst.isFileURL()) return HostFileManager::moveItem(src, dst, e);
        return twoItems(
            Confinement(_container.get(), descriptors()), src.path(), dst.path(),
            fmt::format("could not move \"{}\" to \"{}\"", src.path(), dst.path()), e,
            [&](const ItemAt &a, const ItemAt &b) { return HostFileManager::moveItemAt(a, b, e); },
            [&] { return HostFileManager::moveItem(src, dst, e); });
    });
}
bool ORLContainerFileManager::linkItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    return retrying("linkItem", dst, dst, std::nullopt, error, [&](ErrorRef *e) {
        return twoItems(
            Confinement(_container.get(), descriptors()), src, dst,
            fmt::format("could not link \"{}\" to \"{}\"", dst, src), e,
            [&](const ItemAt &a, const ItemAt &b) { return HostFileManager::linkItemAt(a, b, e); },
            [&] { return HostFileManager::linkItem(src, dst, e); });
    });
}
bool ORLContainerFileManager::linkItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error) {
    return retrying("linkItem", dst.path(), dst.path(), src.path(), error, [&](ErrorRef *e) {
        if (!src.isFileURL() || !dst.isFileURL()) return HostFileManager::linkItem(src, dst, e);
        return twoItems(
            Confinement(_container.get(), descriptors()), src.path(), dst.path(),
            fmt::format("could not link \"{}\" to \"{}\"", dst.path(), src.path()), e,
            [&](const ItemAt &a, const ItemAt &b) { return HostFileManager::linkItemAt(a, b, e); },
            [&] { return HostFileManager::linkItem(src, dst, e); });
    });
}

bool ORLContainerFileManager::removeContained(const std::string &path, ErrorRef *error) {
    // Shared by both removeItem overloads and called from within retrying, so it does no repair of
    // its own. The container directory itself is not covered and is removed, if at all, through
    // the host's path form.
    Confinement confinement(_container.get(), descriptors());
    if (!confinement.covers(path)) return HostFileManager::removeItem(path, error);
    Endpoint item;
    if (!confinement.locate(path, Presence::MustExist, HostAccess::Write,
                            fmt::format("could not remove \"{}\"", path), &item, error))
        return false;
    return HostFileManager::removeItemAt(item.item(), error);
}
bool ORLContainerFileManager::removeItem(const std::string &path, ErrorRef *error) {
    return retrying("removeItem", path, path, std::nullopt, error,
                    [&](ErrorRef *e) { return removeContained(path, e); });
}
bool ORLContainerFileManager::removeItem(const orl::URL &url, ErrorRef *error) {
    return retrying("removeItem", url.path(), url.path(), std::nullopt, error, [&](ErrorRef *e) {
        if (!url.isFileURL()) return HostFileManager::removeItem(url, e);
        return removeContained(url.path(), e);
    });
}

bool ORLContainerFileManager::createDirectoryContained(const std::string &path,
                                                       bool withIntermediateDirectories,
                                                       const std::optional<orl::FileAttributes> &attributes,
                                                       ErrorRef *error) {
    Confinement confinement(_container.get(), descriptors());
    if (!confinement.covers(path))
        return HostFileManager::createDirectory(path, withIntermediateDirectories, attributes, error);
    const std::string p = orl::path::normalized(path);
    const std::string what = fmt::format("could not create directory \"{}\"", p);
    if (confinement.rootDescriptor() < 0)
        return orl::setHostError(error, confinement.openError(), HostAccess::Write, p, what);
    // Here a final link is followed, unlike in locate: a link to a folder inside the container
    // counts as that existing folder.
    auto place = ContainedPath::resolve(confinement.rootDescriptor(), confinement.root(), p,
                                        FinalLink::Followed, _container->dataPath());
    switch (place.status()) {
    case ContainedPath::Status::Escapes:
        return orl::setLeadsOutOfContainerError(*_container, p, error);
    case ContainedPath::Status::Found:
        // With intermediate directories allowed, an existing folder is a success and its
        // attributes are left alone. Without them, or when the item is not a folder, the answer is
        // EEXIST.
        if (S_ISDIR(place.itemStatus().st_mode) && withIntermediateDirectories) return true;
        return orl::setHostError(error, EEXIST, HostAccess::Write, p, what);
    case ContainedPath::Status::Failed:
        return orl::setWalkError(place, HostAccess::Write, p, what, error);
    case ContainedPath::Status::Missing:
        break;
    }
    const auto &names = place.missingNames();
    // The missing names run from the existing folder downwards. If just "a" of "a/b/d" exists,
    // they are "b" and "d"; two names without intermediate directories mean a missing parent,
    // hence ENOENT.
    if (place.existingFolderDescriptor() < 0 || names.empty() ||
        (!withIntermediateDirectories && names.size() > 1))
        return orl::setHostError(error, ENOENT, HostAccess::Write, p, what);
    // Strips one component per missing name to get the path of the folder that exists: "/c/a/b/d"
    // with two names missing becomes "/c/a". It starts from the walk's path, which may differ from
    // `p` after a link.
    std::string existingPath = place.path();
    for (size_t i = 0; i < names.size(); ++i)
        existingPath = orl::path::deletingLastComponent(existingPath);
    // Every new folder starts owner-only; with permissions given each gets its exact mode once
    // the chain exists (a read-only mode must not stop its children), without them 0777 less the
    // umask, as mkdir would give.
    const bool exact = attributes && attributes->posixPermissions;
    // With a umask of 022 this gives 0755. With given permissions it is 0700, which lets the owner
    // create the children until the exact modes are set below.
    const mode_t start = exact ? S_IRWXU : (0777 & ~currentUmask());
    // Holds every new folder open, as each serves twice: as the parent of the next folder and as
    // the anchor for setting its child's attributes.
    std::vector<ScopedDescriptor> made;
    int parent = place.existingFolderDescriptor();
    std::string parentPath = existingPath;
    for (const auto &name : names) {
        // One name per call, so that a descriptor of each level comes back and not just of the
        // last. A failure leaves the folders made so far; a further attempt walks again and finds
        // fewer names missing.
        std::vector<std::string> one{name};
        ScopedDescriptor folder;
        if (!orl::createFoldersAt(*this, parent, parentPath, one, exact ? S_IRWXU : start, &folder, error))
            return false;
        made.push_back(std::move(folder));
        parent = made.back().get();
        parentPath = orl::path::appendingComponent(parentPath, name);
    }
    // Attributes without permissions still go through the loop below; the folders then keep the
    // mode they were made with and receive only the rest.
    if (!attributes) return true;
    // Deepest first, each through its parent's descriptor.
    for (size_t i = made.size(); i-- > 0;) {
        const int folder = i == 0 ? place.existingFolderDescriptor() : made[i - 1].get();
        std::string itemPath = existingPath;
        for (size_t j = 0; j <= i; ++j)
            itemPath = orl::path::appendingComponent(itemPath, names[j]);
        if (!HostFileManager::setAttributesAt(ItemAt{folder, names[i], itemPath}, *attributes, error))
            return false;
    }
    return true;
}
bool ORLContainerFileManager::createDirectory(const std::string &path, bool withIntermediateDirectories,
                                              const std::optional<orl::FileAttributes> &attributes,
                                              ErrorRef *error) {
    return retrying("createDirectory", path, path, std::nullopt, error, [&](ErrorRef *e) {
        return createDirectoryContained(path, withIntermediateDirectories, attributes, e);
    });
}
bool ORLContainerFileManager::createSymbolicLink(const std::string &path, const std::string &destination,
                                                 ErrorRef *error) {
    return retrying("createSymbolicLink", path, path, std::nullopt, error, [&](ErrorRef *e) {
        Confinement confinement(_container.get(), descriptors());
        if (!confinement.covers(path)) return HostFileManager::createSymbolicLink(path, destination, e);
        Endpoint item;
        const std::string what = fmt::format("could not create symbolic link \"{}\"", path);
        // The link itself may be missing but its folder may not. Only the link's place is
        // resolved; `destination` is handed on as given.
        if (!confinement.locate(path, Presence::MayBeMissing, HostAccess::Write, what, &item, e))
            return false;
        return HostFileManager::createSymbolicLinkAt(item.item(), destination, e);
    });
}
std::optional<std::string> ORLContainerFileManager::destinationOfSymbolicLink(const std::string &path,
                                                                              ErrorRef *error) {
    // Runs outside retrying: a failure is returned at once, with no repair and no second attempt.
    // The link is located without being followed, which is what allows its own text to be read.
    Confinement confinement(_container.get(), descriptors());
    if (!confinement.covers(path)) return HostFileManager::destinationOfSymbolicLink(path, error);
    Endpoint item;
    const std::string what = fmt::format("could not read symbolic link \"{}\"", path);
    if (!confinement.locate(path, Presence::MustExist, HostAccess::Read, what, &item, error))
        return std::nullopt;
    return HostFileManager::destinationOfSymbolicLinkAt(item.item(), error);
}
bool ORLContainerFileManager::setAttributes(const std::string &path, const orl::FileAttributes &attributes,
                                            ErrorRef *error) {
    return retrying("setAttributes", path, path, std::nullopt, error, [&](ErrorRef *e) {
        Confinement confinement(_container.get(), descriptors());
        if (!confinement.covers(path)) return HostFileManager::setAttributes(path, attributes, e);
        Endpoint item;
        const std::string what = fmt::format("could not set attributes of \"{}\"", path);
        // The item must exist, and a final link is located as the link itself, not its target.
        if (!confinement.locate(path, Presence::MustExist, HostAccess::Write, what, &item, e)) return false;
        return HostFileManager::setAttributesAt(item.item(), attributes, e);
    });
}
std::optional<orl::FileAttributes> ORLContainerFileManager::attributesOfItem(const std::string &path,
                                                                             ErrorRef *error) {
    // retrying passes back only a bool, so the lambda leaves its result here. An attempt that
    // fails in locate leaves it empty, which makes has_value() report the failure; the bool from
    // retrying is therefore not needed.
    std::optional<orl::FileAttributes> attributes;
    retrying("attributesOfItem", path, path, path, error, [&](ErrorRef *e) {
        Confinement confinement(_container.get(), descriptors());
        if (!confinement.covers(path)) {
            attributes = HostFileManager::attributesOfItem(path, e);
        } else {
            Endpoint item;
            const std::string what = fmt::format("could not read attributes of \"{}\"", path);
            if (confinement.locate(path, Presence::MustExist, HostAccess::Inspect, what, &item, e))
                attributes = HostFileManager::attributesOfItemAt(item.item(), e);
        }
        return attributes.has_value();
    });
    return attributes;
}
std::optional<orl::FileType> ORLContainerFileManager::typeOfItem(const std::string &path, ErrorRef *error) {
    // Goes through attributesOfItem and so shares its confinement, repair and retry; an empty
    // result means `error` comes from there.
    auto attributes = attributesOfItem(path, error);
    if (!attributes) return std::nullopt;
    return attributes->type;
}

// The descriptor forms, with the same repair and retry (the repair resolves the item's path
// beneath the container directory).
bool ORLContainerFileManager::moveItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    // No Confinement here: the caller has already chosen the folder descriptors, and they must
    // stay open through all attempts. The paths in the items serve the repair and the report.
    return retrying("moveItemAt", dst.path, dst.path, src.path, error,
                    [&](ErrorRef *e) { return HostFileManager::moveItemAt(src, dst, e); });
}
bool ORLContainerFileManager::exchangeItemsAt(const ItemAt &a, const ItemAt &b, ErrorRef *error) {
    // Both items change, but only the path of `b` is offered for repair; that of `a` goes into the
    // report as the path read.
    return retrying("exchangeItemsAt", b.path, b.path, a.path, error,
                    [&](ErrorRef *e) { return HostFileManager::exchangeItemsAt(a, b, e); });
}
bool ORLContainerFileManager::copyItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    return retrying("copyItemAt", dst.path, dst.path, src.path, error,
                    [&](ErrorRef *e) { return HostFileManager::copyItemAt(src, dst, e); });
}
bool ORLContainerFileManager::linkItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    return retrying("linkItemAt", dst.path, dst.path, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::linkItemAt(src, dst, e); });
}
bool ORLContainerFileManager::removeItemAt(const ItemAt &item, ErrorRef *error) {
    return retrying("removeItemAt", item.path, item.path, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::removeItemAt(item, e); });
}
bool ORLContainerFileManager::createDirectoryAt(const ItemAt &item, mode_t mode, int *opened,
                                                ErrorRef *error) {
    // `opened` is passed to each attempt unchanged, so the attempt that succeeds is the one whose
    // result the caller finds there.
    return retrying("createDirectoryAt", item.path, item.path, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::createDirectoryAt(item, mode, opened, e); });
}
bool ORLContainerFileManager::createSymbolicLinkAt(const ItemAt &item, const std::string &destination,
                                                   ErrorRef *error) {
    return retrying("createSymbolicLinkAt", item.path, item.path, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::createSymbolicLinkAt(item, destination, e); });
}
bool ORLContainerFileManager::setAttributesAt(const ItemAt &item, const orl::FileAttributes &attributes,
                                              ErrorRef *error) {
    return retrying("setAttributesAt", item.path, item.path, std::nullopt, error,
                    [&](ErrorRef *e) { return HostFileManager::setAttributesAt(item, attributes, e); });
}

std::optional<orl::URL>
ORLContainerFileManager::urlForDirectory(unsigned kind, unsigned mask,
                                         const std::optional<orl::URL> &appropriateFor, bool create,
                                         ErrorRef *error) {
    // Tests for exactly the user domain: a mask that combines it with others goes to the host
    // unchanged.
    if (mask != orl::kUserDomainMask)
        return HostFileManager::urlForDirectory(kind, mask, appropriateFor, create, error);
    if (create) {
        // Made (with its parents) where the host's lookup answers; the answer is then moved.
        ErrorRef hostError;
        // Only whether this worked is kept; the URL returned comes from the lookup below. The
        // error goes to a local slot, so without a container home the result is empty and `error`
        // stays untouched.
        const bool made =
            HostFileManager::urlForDirectory(kind, mask, appropriateFor, true, &hostError).has_value();
        if (!_container || !_container->homeDirPath() || _container->homeDirPath()->empty())
            return std::nullopt;
        if (!made) {
            orl::storeError(error, std::move(hostError));
            return std::nullopt;
        }
    }
    std::string path;
    // The qualified name fixes the call to this class's version, even in a derived object.
    if (!ORLContainerFileManager::appendUserDirectoryPath(kind, path, error)) return std::nullopt;
    return orl::URL::fileURLWithPath(std::move(path));
}

// Appends to `out` without clearing it, so the caller passes an empty string or a prefix it wants
// kept. Without a container home it returns false and does not set `error`.
bool ORLContainerFileManager::appendUserDirectoryPath(unsigned kind, std::string &out, ErrorRef *error) {
    if (!_container || !_container->homeDirPath() || _container->homeDirPath()->empty()) return false;
    const std::string &home = *_container->homeDirPath();
    const std::string lookupHome = homeDirectoryForLookups();
    // A fixed directory of a lookup home without trailing slashes is, moved, that directory of the
    // container's home: the host's answer need not be made to be taken apart.
    const char *relative = orl::fixedUserDirectory(kind);
    // A home of "/" is accepted although it ends in a slash; any other trailing slash takes the
    // longer way below. If the fixed directory is "Documents" and the container's home "/c/data",
    // the result is "/c/data/Documents".
    if (relative && !lookupHome.empty() && (lookupHome == "/" || lookupHome.back() != '/')) {
        orl::path::appendJoined(out, home, relative);
        return true;
    }
    // The host's answer for the lookup home; one below it is moved below the container's home.
    auto host = orl::lookUpUserDirectory(kind, lookupHome, descriptors().userDirs(), error);
    if (!host) return false;
    // With the lookup home "/home/u" and the answer "/home/u/Docs", the first seven characters are
    // dropped and "/Docs" is joined to the container's home. An answer elsewhere is kept as it is,
    // and so is one where both homes are equal.
    if (home != lookupHome && host->compare(0, lookupHome.size(), lookupHome) == 0)
        orl::path::appendJoined(out, home, std::string_view(*host).substr(lookupHome.size()));
    else
        out += *host;
    return true;
}

std::vector<orl::URL> ORLContainerFileManager::urlsForDirectory(unsigned kind, unsigned mask) {
    if (!(mask & orl::kUserDomainMask)) return HostFileManager::urlsForDirectory(kind, mask);
    std::vector<orl::URL> out;
    // The container's own directory comes first in the list. With no error slot given, a failed
    // lookup just leaves it out.
    if (auto own = urlForDirectory(kind, orl::kUserDomainMask, std::nullopt, false, nullptr))
        out.push_back(*own);
    // The user bit is cleared so that the host's user directory does not appear beside the
    // container's; the remaining domains are answered by the host.
    for (auto &url : HostFileManager::urlsForDirectory(kind, mask & ~orl::kUserDomainMask))
        out.push_back(url);
    return out;
}
