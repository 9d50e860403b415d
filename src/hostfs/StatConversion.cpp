/*
 * Converts between kernel stat data and the library's own types; basicAttributesOf fills its
 * record through fileTypeOf and toSeconds, and toTimespec goes the opposite way for times.
 */
#include "hostfs/StatConversion.h"

#include <cmath>
#include <sys/sysmacros.h>

namespace orl::statconv {

struct timespec toTimespec(double seconds) {
    // Floor, not truncation, keeps the nanoseconds non-negative before the epoch: -0.25 becomes -1
    // s plus 750000000 ns.
    double whole = std::floor(seconds);
    long nanoseconds = std::lround((seconds - whole) * 1e9);
    // Rounding can reach a full second: 1.9999999999 gives 1000000000 ns, carried here into 2 s
    // and 0 ns.
    if (nanoseconds >= 1000000000L) {
        whole += 1;
        nanoseconds -= 1000000000L;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = nanoseconds;
    return ts;
}

double toSeconds(int64_t sec, uint32_t nsec) {
    // A double near 1.7e9 resolves only about 240 ns, so a nanosecond time may not survive a round
    // trip.
    return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

FileType fileTypeOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return FileType::Regular;
    case S_IFDIR:
        return FileType::Directory;
    case S_IFLNK:
        return FileType::SymbolicLink;
    case S_IFSOCK:
        return FileType::Socket;
    case S_IFCHR:
        return FileType::CharacterSpecial;
    case S_IFBLK:
        return FileType::BlockSpecial;
    case S_IFIFO:
        return FileType::FIFO;
    default:
        return FileType::Unknown;
    }
}

FileAttributes basicAttributesOf(const struct statx &stx) {
    FileAttributes a;
    a.type = fileTypeOf(stx.stx_mode);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine rwx bits.
    a.posixPermissions = stx.stx_mode & 07777;
    a.ownerAccountID = stx.stx_uid;
    a.groupOwnerAccountID = stx.stx_gid;
    a.size = stx.stx_size;
    a.modificationDate = toSeconds(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    a.statusChangeDate = toSeconds(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
    a.systemFileNumber = stx.stx_ino;
    a.deviceIdentifier = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    a.referenceCount = stx.stx_nlink;
    return a;
}

} // namespace orl::statconv
