#include "container/ArchiveWalk.h"

#include "platform/LogFormat.h"

#include <cerrno>
#include <cstring>
#include <fts.h>
#include <linux/magic.h>
#include <string_view>
#include <sys/statfs.h>

namespace orl {

namespace {

enum class WalkResult { Done, Failed, Restart };

void logSkipped(const char *path, int err) {
    log::debug("fts_read() failed on \"{}\": #{}: {}", path, err, std::strerror(err));
}

// One traversal. Without status it stops with Restart at a directory on another device than the
// root, whose file system it knows nothing about.
WalkResult walk(const std::string &root, const CaseInsensitiveMatcher &matcher, bool withoutStatus,
                std::vector<ArchiveMatch> &matches, int *errorNumber) {
    std::string rootArgument = root;
    char *roots[] = {rootArgument.data(), nullptr};
    errno = 0;
    FTS *tree = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | (withoutStatus ? FTS_NOSTAT : 0), nullptr);
    if (!tree) {
        *errorNumber = errno ? errno : EINVAL;
        return WalkResult::Failed;
    }

    WalkResult result = WalkResult::Done;
    dev_t rootDevice = 0;
    size_t prefixLength = 0; // the current archive folder's path and the separator after it
    for (;;) {
        errno = 0;
        FTSENT *entry = fts_read(tree);
        if (!entry) {
            if (errno) {
                *errorNumber = errno;
                result = WalkResult::Failed;
            }
            break;
        }
        const unsigned short info = entry->fts_info;
        if (info == FTS_D) {
            if (entry->fts_level == 0) rootDevice = entry->fts_dev;
            if (withoutStatus && entry->fts_dev != rootDevice) {
                result = WalkResult::Restart;
                break;
            }
            if (entry->fts_level == 1) prefixLength = size_t(entry->fts_pathlen) + 1;
            continue;
        }
        if (info == FTS_DOT) continue;
        if (info == FTS_DNR || info == FTS_ERR || info == FTS_NS) {
            logSkipped(entry->fts_path, entry->fts_errno);
            continue;
        }
        // Candidates lie inside an archive folder. The root itself and anything directly inside it
        // that is not a folder have no archive folder to be relative to.
        if (entry->fts_level < 2 || size_t(entry->fts_pathlen) <= prefixLength) continue;
        const std::string_view path(entry->fts_path, entry->fts_pathlen);
        if (!matcher.matches(path.substr(prefixLength))) continue;
        ArchiveMatch match{std::string(path), prefixLength, {}};
        if (!withoutStatus) {
            match.status = *entry->fts_statp;
        } else if (lstat(entry->fts_path, &match.status) != 0) {
            logSkipped(entry->fts_path, errno);
            continue;
        }
        matches.push_back(std::move(match));
    }
    fts_close(tree);
    return result;
}

} // namespace

bool fileSystemAllowsWalkWithoutStatus(const std::string &path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3; a directory of more than 65,000 subdirectories has 1
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case BTRFS_SUPER_MAGIC: // directories always have 1
        return true;
    default:
        return false;
    }
}

bool walkArchive(const std::string &root, const CaseInsensitiveMatcher &matcher, ArchiveWalkMode mode,
                 std::vector<ArchiveMatch> &matches, int *errorNumber) {
    bool withoutStatus = mode == ArchiveWalkMode::StatMatchesOnly ||
                         (mode == ArchiveWalkMode::Automatic && fileSystemAllowsWalkWithoutStatus(root));
    const size_t before = matches.size();
    WalkResult result = walk(root, matcher, withoutStatus, matches, errorNumber);
    if (result == WalkResult::Restart) {
        matches.resize(before);
        result = walk(root, matcher, false, matches, errorNumber);
    }
    return result == WalkResult::Done;
}

} // namespace orl
