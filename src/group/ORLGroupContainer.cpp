/*
 * Turns an application group identifier into a container directory and, when asked, creates that
 * directory with its standard folders. Initialization checks the identifier, resolves its location
 * and records name and path; the create and upgrade options then lead into the upgrade step. That
 * step returns early if the directory is already there, and otherwise works downwards from a
 * descriptor of the enclosing folder. The recorded name and path must be set before the upgrade,
 * because both are needed to split the location into the enclosing folder and the group's own
 * part.
 */
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLGroupContainer.h>
#include <orl/Path.h>

#include "group/GroupFolders.h"
#include "hostfs/GroupContainerLocation.h"
#include "hostfs/HostErrorMapping.h"
#include "platform/ScopedDescriptor.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first entry's walk creates Library; the later two meet it as an existing folder and go on
// beneath it.
constexpr std::array<const char *, 3> kStandardFolders = {"Library/Application Support", "Library/Caches",
                                                          "Library/Preferences"};
constexpr mode_t kFolderMode = S_IRWXU; // 0700
constexpr int kMaxRepairs = 3;

} // namespace

ORLGroupContainer::ORLGroupContainer() = default;
ORLGroupContainer::~ORLGroupContainer() = default;

std::optional<orl::URL> ORLGroupContainer::containerURLForApplicationGroupIdentifier(
    const std::optional<std::string> &groupIdentifier) {
    if (!groupIdentifier || groupIdentifier->empty()) return std::nullopt;
    auto location = orl::groupContainerPath(*groupIdentifier);
    if (!location) return std::nullopt;
    return orl::URL::fileURLWithPath(*location);
}

// A failed initialization discards the object, so callers get either a fully set up container or
// null with the error filled in by the failing step.
std::shared_ptr<ORLGroupContainer> ORLGroupContainer::containerForApplicationGroupIdentifier(
    const std::optional<std::string> &groupIdentifier, const std::optional<std::string> &baseDirectory,
    ORLMutableContainerOptions options, ErrorRef *error) {
    std::shared_ptr<ORLGroupContainer> container(new ORLGroupContainer());
    if (!container->initWithApplicationGroupIdentifier(groupIdentifier, baseDirectory, options, error))
        return nullptr;
    return container;
}

bool ORLGroupContainer::initWithApplicationGroupIdentifier(
    const std::optional<std::string> &groupIdentifier, const std::optional<std::string> & /*baseDirectory*/,
    ORLMutableContainerOptions options, ErrorRef *error) {
    auto fail = [&](const std::string &message) {
        return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorInvalidGroupIdentifier,
                                 message);
    };
    if (!groupIdentifier) return fail("application group identifier is nil");
    const std::string &group = *groupIdentifier;
    if (group.find('\0') != std::string::npos)
        return fail(fmt::format("application group identifier \"{}\" contains nul character", group));
    // The check is per component, so "a/../b" is refused while "a..b" passes.
    const auto components = orl::path::components(group);
    for (const auto &component : components) {
        if (component == "." || component == "..")
            return fail(fmt::format(
                "application group identifier \"{}\" contains components that would lead to path-traversal",
                group));
    }
    if (components.empty()) return fail("application group identifier is empty");
    auto location = containerURLForApplicationGroupIdentifier(group);
    if (!location)
        return fail(fmt::format("failed to get container path for application group \"{}\"", group));
    struct stat st;
    // The final link is not followed, so a symbolic link is refused even when it points to a
    // directory. A failed lstat, as for a container that does not exist yet, is no error here.
    if (lstat(location->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return fail(fmt::format("application group container not a directory: {}", location->path()));
    _groupName = group;
    _containerPath = location->path();
    if (orl::hasOption(options, ORLMutableContainerOptionCreate | ORLMutableContainerOptionUpgrade))
        return upgradeAndReturnError(error);
    // Success without those options does not mean that the directory exists, only that the
    // identifier resolved to a usable location.
    return true;
}

// The only test is that a directory, not a link to one, stands at the container path; the standard
// folders are not looked at.
bool ORLGroupContainer::hasLatestSchema() const {
    int repairs = 0;
    for (;;) {
        struct stat st;
        if (lstat(_containerPath.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
        // Linux refuses a look for lack of permission with EACCES (a parent that denies search)
        // as well as EPERM; both are worth a repair.
        if (errno != EPERM && errno != EACCES) return false;
        // False means the repair changed nothing, so another look would fail the same way. When a
        // parent denies search, the repair works on that parent, after which lstat can reach the
        // container.
        if (!restorePermissions(_containerPath)) return false;
        if (++repairs == kMaxRepairs) return false;
    }
}

namespace {

// The "Group Containers" folder's path and the container directory's path below it (the group
// identifier's components); the folder is the user's, what lies in it the groups'.
std::pair<std::string, std::string> groupFolderParts(const std::string &containerPath,
                                                     const std::string &group) {
    std::string relative;
    for (const auto &component : orl::path::components(group)) {
        // A leading slash can show up as a component of its own; it names no folder and would
        // spoil the suffix comparison below.
        if (component == "/") continue;
        if (!relative.empty()) relative += '/';
        relative += component;
    }
    // For a path ending in "/Group Containers/a/b" and the group "a/b", this cuts before "/a/b"
    // and gives the enclosing folder and "a/b". The size test comes first so that the subtractions
    // cannot wrap and the enclosing folder is never empty.
    if (!relative.empty() && containerPath.size() > relative.size() + 1 &&
        containerPath.compare(containerPath.size() - relative.size(), relative.size(), relative) == 0 &&
        containerPath[containerPath.size() - relative.size() - 1] == '/')
        return {containerPath.substr(0, containerPath.size() - relative.size() - 1), relative};
    // If the path does not end in the identifier, only its last component counts as the group's
    // part.
    return {orl::path::deletingLastComponent(containerPath), orl::path::lastComponent(containerPath)};
}

} // namespace

bool ORLGroupContainer::upgradeAndReturnError(ErrorRef *error) const {
    if (hasLatestSchema()) return true;
    orl::FileAttributes attributes;
    attributes.posixPermissions = kFolderMode;
    // The "Group Containers" folder and above: the user's, made by path. The group's folders
    // below it (an identifier with "/" has several) are made one by one from its descriptor, so
    // that a link planted by a member application of an enclosing group is refused, not followed.
    const auto [groupsFolder, relative] = groupFolderParts(_containerPath, _groupName);
    // O_PATH needs no read permission on the folder and is enough as a base for mkdirat and
    // openat. Links in this path are followed, unlike those below it.
    auto openGroups = [&groupsFolder = groupsFolder] {
        return orl::ScopedDescriptor(open(groupsFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    orl::ScopedDescriptor groups = openGroups();
    // Only a missing folder is created; any other failure keeps its errno for the report below.
    if (groups.get() < 0 && errno == ENOENT) {
        if (!HostFileManager::defaultManager()->createDirectory(groupsFolder, true, attributes, error))
            return false;
        groups = openGroups();
    }
    // A non-folder in its place is what creating the container's folders below it meets (ENOTDIR).
    if (groups.get() < 0)
        return orl::setHostError(error, errno, orl::HostAccess::Write, _containerPath,
                                 fmt::format("could not create directory \"{}\"", _containerPath));
    orl::ScopedDescriptor root;
    // With "a/b" this makes a, then b within it, and root ends up on b, so the standard folders
    // are made in that very directory even if its path is replaced meanwhile.
    if (!orl::makeFoldersBeneath(groups.get(), groupsFolder, relative, &root, error)) return false;
    for (const char *folder : kStandardFolders) {
        if (!orl::makeFoldersBeneath(root.get(), _containerPath, folder, error)) return false;
    }
    return true;
}

orl::URL ORLGroupContainer::dataURL() const {
    return orl::URL::fileURLWithPath(_containerPath);
}
