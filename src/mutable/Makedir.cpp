#include "mutable/Makedir.h"
#include "essentials/ErrorSlot.h"

#include <orl/HostFileManager.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedItem.h"
#include "fs/ContainedPath.h"
#include "fs/ContainerRun.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orl {

namespace {

// The tries when the system sets no limit on the links of one resolution (Linux's own limit).
constexpr long kDefaultSymlinkLimit = 40;

const FileAttributes &newFolderAttributes() {
    static const FileAttributes attributes = [] {
        FileAttributes a;
        a.posixPermissions = 0700;
        return a;
    }();
    return attributes;
}

long symlinkLimit() {
    long n = sysconf(_SC_SYMLOOP_MAX);
    return n < 0 ? kDefaultSymlinkLimit : n;
}

} // namespace

std::string resolveLinkTarget(const std::string &linkPath, const std::string &target) {
    const std::string joined = !target.empty() && target.front() == '/'
                                   ? target
                                   : path::deletingLastComponent(linkPath) + "/" + target;
    std::vector<std::string> segments;
    for (auto &component : path::components(joined)) {
        if (component == "/" || component == ".") continue;
        if (component == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(std::move(component));
    }
    std::string result = "/";
    for (const auto &segment : segments)
        result = path::appendingComponent(result, segment);
    return result;
}

// Creates the missing folders of a path that makedir found missing: inside the container beneath
// the deepest existing folder the walk opened (`place`), else by the path `actual`. False with the
// error in `slot`.
bool createMissingFolders(HostFileManager &fileManager, const std::optional<ContainedPath> &place,
                          const std::string &actual, ErrorRef *slot) {
    if (!place || place->existingFolderDescriptor() < 0)
        return fileManager.createDirectory(actual, true, newFolderAttributes(), slot);
    const auto &missing = place->missingNames();
    std::string existingPath = place->path();
    for (size_t i = 0; i < missing.size(); ++i)
        existingPath = path::deletingLastComponent(existingPath);
    return createFoldersAt(fileManager, place->existingFolderDescriptor(), existingPath, missing, 0700,
                           nullptr, slot);
}

// Kept whole: each try of the loop looks, then creates, follows a link or archives, and all of it
// shares the one descriptor walk and the try count.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool makedir(const std::string &path, ContainerRun &run, MakedirLinks links, ErrorRef *error) {
    ORLMutableContainer &container = run.container();
    HostFileManager &fileManager = run.fileManager();
    const std::string &data = container.dataPath();
    const std::string &root = container.containerPath();
    orl::ErrorSlot slot(error);
    const long tries = symlinkLimit();

    // Inside the container every step acts on descriptors of folders that the walk beneath the
    // run's descriptor of the container directory opened.
    const int rootfd = root.empty() ? -1 : run.containerDirectory();

    std::string x = path;
    for (long attempt = 0; attempt < tries; ++attempt) {
        const bool inside = rootfd >= 0 && path::isAtOrUnder(x, root);
        std::string actual = x;
        struct stat st {};
        int err = 0;
        std::optional<ContainedPath> place;
        if (inside) {
            place.emplace(ContainedPath::resolve(rootfd, root, x, FinalLink::NotFollowed, data));
            // A missing path whose ".." the walk took back: its link-free form names the same place.
            if (place->status() == ContainedPath::Status::Missing && place->existingFolderDescriptor() < 0)
                place.emplace(
                    ContainedPath::resolve(rootfd, root, place->path(), FinalLink::NotFollowed, data));
            switch (place->status()) {
            case ContainedPath::Status::Escapes:
                return setLeadsOutOfContainerError(container, path, slot);
            case ContainedPath::Status::Found:
                st = place->itemStatus();
                break;
            default:
                err = place->error();
                break;
            }
            actual = place->path();
        } else if (lstat(x.c_str(), &st) != 0) {
            err = errno;
        }

        if (err && err != ENOENT) {
            // Named by the system's text and the path (an EIO reads "Input/output error").
            *slot = HostError::make(
                kPOSIXErrorDomain, err,
                {{kLocalizedDescriptionKey, std::string(std::strerror(err))}, {kFilePathErrorKey, x}});
            return recordPermissionsError(&container, std::string("makedir()->lstat()"), false, std::nullopt,
                                          x, slot);
        }
        if (err == ENOENT) {
            slot->reset();
            // Made from the descriptor of the deepest existing folder beneath the container, each
            // folder was made (or found to be a folder) from the one above it: the path now leads
            // to a folder, and no further try is needed.
            if (place && place->existingFolderDescriptor() >= 0)
                return createMissingFolders(fileManager, place, actual, slot);
            if (!createMissingFolders(fileManager, place, actual, slot)) return false;
            continue;
        }
        if (links == MakedirLinks::Follow && S_ISLNK(st.st_mode)) {
            auto target = place ? fileManager.destinationOfSymbolicLinkAt(
                                      ItemAt{place->parentDescriptor(), place->name(), actual}, slot)
                                : fileManager.destinationOfSymbolicLink(actual, slot);
            if (!target) return false;
            // Inside the container the target is taken from the link's folder as the walk found
            // it (no link left in it), so what the string names is what the kernel would reach.
            std::string next = resolveLinkTarget(inside ? actual : x, *target);
            // A link inside the container is followed only while it stays inside; the data
            // directory's own entry is the container's, and may lead anywhere.
            if (inside && !path::isAtOrUnder(next, root) && path::normalized(x) != path::normalized(data))
                return setLeadsOutOfContainerError(container, path, slot);
            x = std::move(next);
            continue;
        }
        if (S_ISDIR(st.st_mode)) return true;
        // Outside the data directory nothing is replaced: by the path as given, and, when a link
        // inside the container led elsewhere, by where it really led.
        if (x.compare(0, data.size(), data) != 0) return true;
        if (inside && actual != path::normalized(x) && !path::isAtOrUnder(actual, data)) return true;
        if (!container.backupFile(URL::fileURLWithPath(x), fileManager, slot)) return false;
    }
    return container.setError(
        slot, fmt::format("failed to resolve \"{}\" after {} tries", container.sanitizedPath(path), tries),
        std::nullopt, kPOSIXErrorDomain, ELOOP);
}

bool makedirWithParent(const std::string &path, ContainerRun &run, ErrorRef *error) {
    const ORLMutableContainer &container = run.container();
    const std::string &root = container.containerPath();
    if (!root.empty() && path::isAtOrUnder(path, root) && path::normalized(path) != path::normalized(root)) {
        if (const int rootfd = run.containerDirectory(); rootfd >= 0) {
            auto place =
                ContainedPath::resolve(rootfd, root, path, FinalLink::NotFollowed, container.dataPath());
            if (place.status() == ContainedPath::Status::Found && S_ISDIR(place.itemStatus().st_mode))
                return true;
            if (place.status() == ContainedPath::Status::Missing && place.existingFolderDescriptor() >= 0 &&
                !place.missingNames().empty()) {
                const auto &missing = place.missingNames();
                std::string existingPath = place.path();
                for (size_t i = 0; i < missing.size(); ++i)
                    existingPath = path::deletingLastComponent(existingPath);
                if (error) error->reset();
                return createFoldersAt(run.fileManager(), place.existingFolderDescriptor(), existingPath,
                                       missing, 0700, nullptr, error);
            }
        }
    }
    return makedir(path::deletingLastComponent(path), run, MakedirLinks::Follow, error) &&
           makedir(path, run, MakedirLinks::Replace, error);
}

} // namespace orl
