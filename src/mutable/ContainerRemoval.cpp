/*
 * Removes a whole container, empties its data folder, or deletes archive folders older than a
 * given time. Each of these first renames the doomed folder to a random hidden name in the same
 * parent and then deletes it there, so the visible name is gone at once, however long the deletion
 * takes or wherever it stops. Renames and removals go through a descriptor of the parent, which
 * must stay open until the removal returns. Emptying does the rename itself because a fresh folder
 * has to take the old name before the slow deletion starts.
 */
#include <orl/ContainerRemoval.h>
#include <orl/HostFileManager.h>

#include "container/ArchiveRoot.h"
#include "platform/ScopedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orl {

namespace {

// The callers' prefix does more than hide the item: pruneArchive() recognizes leftovers by it, so
// both places must change together.
std::string hiddenName(const char *prefix) {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value) value = uint64_t(::getpid()) * 2654435761u;
    char text[80];
    std::snprintf(text, sizeof text, "%s%016llx", prefix, static_cast<unsigned long long>(value));
    return text;
}

// "/a/b" gives {"/a", "b"}, "/b" gives {"/", "b"} and "b" gives {".", "b"}. A trailing slash gives
// an empty name, for which the fstatat() in removeContainer() fails with ENOENT.
std::pair<std::string, std::string> splitPath(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Renames `name` in `folder` to a hidden name and removes it from there.
bool takeAwayAndRemove(int folder, const std::string &folderPath, const std::string &name, ErrorRef *error) {
    // A failed rename leaves the item as it was. A failed removal leaves what remains under the
    // hidden name, and the old name is free either way.
    const std::string hidden = hiddenName(".orl-remove-");
    if (::renameat2(folder, name.c_str(), folder, hidden.c_str(), RENAME_NOREPLACE) != 0)
        return storeError(error, HostError::posix(errno, "cannot remove", folderPath + "/" + name));
    const std::string hiddenPath = folderPath + "/" + hidden;
    return HostFileManager::defaultManager()->removeItemAt({folder, hidden, hiddenPath}, error);
}

} // namespace

bool removeContainer(const std::string &containerPath, ErrorRef *error) {
    const auto [parentPath, name] = splitPath(containerPath);
    ScopedDescriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return storeError(error, HostError::posix(errno, "cannot open", parentPath));
    struct stat st;
    // A symbolic link is not followed and so fails the folder test below with ENOTDIR; neither the
    // link nor its target is removed.
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return storeError(error, HostError::posix(errno, "no container at", containerPath));
    if (!S_ISDIR(st.st_mode))
        return storeError(error, HostError::posix(ENOTDIR, "no container at", containerPath));
    return takeAwayAndRemove(parent.get(), parentPath, name, error);
}

bool emptyContainerData(const std::string &containerPath, ErrorRef *error) {
    ScopedDescriptor container(
        ::open(containerPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!container.valid())
        return storeError(error, HostError::posix(errno, "cannot open the container", containerPath));
    const std::string hidden = hiddenName(".orl-remove-");
    const std::string dataPath = containerPath + "/Data";
    if (::renameat2(container.get(), "Data", container.get(), hidden.c_str(), RENAME_NOREPLACE) != 0)
        return storeError(error, HostError::posix(errno, "cannot empty", dataPath));
    // The process's umask can take bits away from this mode, so it is set again once the folder
    // exists.
    if (::mkdirat(container.get(), "Data", 0700) != 0) {
        // Kept because the rename back may overwrite errno. That rename restores the old contents,
        // but not over a "Data" that someone else made meanwhile, which is also how mkdirat() can
        // fail with EEXIST.
        const int err = errno;
        ::renameat2(container.get(), hidden.c_str(), container.get(), "Data", RENAME_NOREPLACE);
        return storeError(error, HostError::posix(err, "cannot make", dataPath));
    }
    ::fchmodat(container.get(), "Data", 0700, 0);
    const std::string hiddenPath = containerPath + "/" + hidden;
    return HostFileManager::defaultManager()->removeItemAt({container.get(), hidden, hiddenPath}, error);
}

// Returns the removed names, oldest first. `before` is in seconds since 1970, and a folder of
// exactly that time stays. The first failure ends the run with nullopt, though folders removed
// until then stay removed.
std::optional<std::vector<std::string>> pruneArchive(const std::string &containerPath, double before,
                                                     ErrorRef *error) {
    std::vector<std::string> removed;
    ScopedDescriptor container(
        ::open(containerPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!container.valid()) {
        storeError(error, HostError::posix(errno, "cannot open the container", containerPath));
        return std::nullopt;
    }
    const auto archive = ArchiveRoot::open(container.get(), containerPath, error);
    if (!archive) return std::nullopt;
    std::vector<std::pair<double, std::string>> expired;
    for (const auto &[name, st] : archive->folders()) {
        if (name.rfind(".orl-remove-", 0) == 0) continue;
        // A time found from the name wins over the modification time, which later changes inside
        // the folder can move. The fallback joins both parts: 100 s and 500000000 ns give 100.5.
        const double time =
            archiveFolderTime(name).value_or(double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9);
        if (time < before) expired.emplace_back(time, name);
    }
    // Pairs compare by time first and by name on a tie, which fixes the order of removal and of
    // the result.
    std::sort(expired.begin(), expired.end());
    for (const auto &[time, name] : expired) {
        if (!takeAwayAndRemove(archive->descriptor(), archive->path(), name, error)) return std::nullopt;
        removed.push_back(name);
    }
    return removed;
}

} // namespace orl
