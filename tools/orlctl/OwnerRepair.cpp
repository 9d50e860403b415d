/*
 * Gives a container's folder and the items below it to one user and group, walking the tree depth
 * first through open descriptors instead of full paths, so that links are not followed. Each
 * folder changes owner before its entries are visited. A failure does not stop the walk: the first
 * error is kept in the shared result, which also counts the changes and lists the items left alone
 * with the reason.
 */
#include "OwnerRepair.h"

#include <orl/Path.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlctl {
namespace {

class OwnerWalk {
  public:
    OwnerWalk(uid_t uid, gid_t gid, OwnerRepairResult &result) : _uid(uid), _gid(gid), _result(result) {}

    void run(const std::string &containerPath) {
        const int root = ::open(containerPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (root < 0 || fstat(root, &st) != 0) {
            fail(containerPath, "open", errno);
            if (root >= 0) ::close(root);
            return;
        }
        // Set before the walk starts, since each entry's device is compared with it.
        _device = st.st_dev;
        give(root, st, containerPath, false);
        walk(root, containerPath, 0); // closes root
    }

  private:
    void fail(const std::string &path, const char *call, int err) {
        // Only the first failure is kept; later ones do not overwrite it.
        if (!_result.error)
            _result.error = HostError::withDescription(orl::kPOSIXErrorDomain, err,
                                                       std::string(call) + "() for " + path +
                                                           " failed: " + std::strerror(err));
    }

    // Changes the owner of the item open as `fd` (a folder opened for reading, or an O_PATH
    // descriptor of anything else) when it differs.
    void give(int fd, const struct stat &st, const std::string &path, bool pathDescriptor) {
        // Items that already have both ids are not touched or counted, so a second run over a
        // repaired tree reports no changes.
        if (st.st_uid == _uid && st.st_gid == _gid) return;
        // fchown refuses an O_PATH descriptor, so those go through fchownat with an empty path,
        // which changes the item itself, even when it is a symbolic link.
        const int rc = pathDescriptor ? fchownat(fd, "", _uid, _gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW)
                                      : fchown(fd, _uid, _gid);
        if (rc != 0) return fail(path, "fchownat", errno);
        ++_result.changed;
    }

    // Walks the entries of the folder open as `folder` and closes it.
    void walk(int folder, const std::string &path, size_t depth) {
        DIR *listing = fdopendir(folder);
        if (!listing) {
            fail(path, "fdopendir", errno);
            ::close(folder);
            return;
        }
        while (struct dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string itemPath = orl::path::appendingComponent(path, name);
            // O_PATH needs no read permission on the item and opens a link or a device without
            // acting on it.
            const int item = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (item < 0 || fstat(item, &st) != 0) {
                fail(itemPath, "openat", errno);
                if (item >= 0) ::close(item);
                continue;
            }
            if (st.st_dev != _device) {
                _result.skipped.push_back({itemPath, "on another file system"});
            } else if (S_ISDIR(st.st_mode)) {
                descend(folder, name, st, itemPath, depth + 1);
            } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
                // The owner belongs to the inode, so a change would also reach the file's other
                // names, which may lie outside the container. A file with two names is listed as
                // "2 hard links".
                _result.skipped.push_back({itemPath, std::to_string(st.st_nlink) + " hard links"});
            } else {
                give(item, st, itemPath, true);
            }
            ::close(item);
        }
        // Also closes the folder descriptor, which the stream took over in fdopendir.
        closedir(listing);
    }

    // The folder `name` of `parent`, seen as `seen`: opened without following a link, checked to
    // be the same folder, given to the owner and walked.
    void descend(int parent, const std::string &name, const struct stat &seen, const std::string &path,
                 size_t depth) {
        // The container is depth 0 and its direct subfolders are 1. A folder at exactly the limit
        // is still walked; one level deeper it is skipped along with its contents, its own owner
        // unchanged.
        if (depth > kMaxOwnerRepairDepth) {
            _result.skipped.push_back({path, "nested too deep"});
            return;
        }
        const int folder = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (folder < 0 || fstat(folder, &st) != 0) {
            fail(path, "openat", errno);
            if (folder >= 0) ::close(folder);
            return;
        }
        // The O_PATH descriptor cannot list entries, so the folder was opened a second time by
        // name. Device and inode must match the first look, or another folder has taken the name
        // in between.
        if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
            _result.skipped.push_back({path, "replaced while it was looked at"});
            ::close(folder);
            return;
        }
        give(folder, st, path, false);
        walk(folder, path, depth);
    }

    uid_t _uid;
    gid_t _gid;
    OwnerRepairResult &_result;
    dev_t _device = 0;
};

} // namespace

OwnerRepairResult giveItemsToOwner(const std::string &containerPath, uid_t uid, gid_t gid) {
    OwnerRepairResult result;
    OwnerWalk(uid, gid, result).run(containerPath);
    return result;
}

} // namespace orlctl
