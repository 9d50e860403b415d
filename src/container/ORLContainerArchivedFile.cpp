/*
 * Lists the entries below a container's "OldData" directory that match a relative path, ignoring
 * case, and describes each one from its stat record. A listing can start from a container object
 * or from a bare directory path; both ways check their input and meet in listArchive, which walks
 * the tree, wraps the matches and sorts them newest first. Failures come back as nullopt with the
 * error filled in. The date getters compute their value on first use, which for the status-change
 * time can already happen during the sort.
 */
#include <orl/ORLContainerArchivedFile.h>

#include <orl/ORLContainer.h>
#include <orl/ORLContainerErrors.h>
#include <orl/Path.h>

#include "container/ArchiveWalk.h"
#include "container/CaseInsensitiveMatcher.h"
#include "essentials/ContainerError.h"
#include "platform/LogFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// NaN marks a date not computed yet. Zero could not serve, because it is a valid time: the epoch
// itself.
constexpr double kAbsentDate = std::numeric_limits<double>::quiet_NaN();

// For example, 10 s and 500000000 ns give 10.5. For present-day times a double resolves only about
// a quarter of a microsecond, so times closer than that can come out equal.
double secondsOf(const struct timespec &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Fills a date cache on first use. Every thread computes the same value from the immutable status
// record, so a relaxed load and store suffice: a racing thread at worst computes it once more.
double cachedDate(std::atomic<double> &cache, const struct timespec &time) {
    double date = cache.load(std::memory_order_relaxed);
    // NaN compares unequal even to itself, so the test has to be isnan and not ==.
    if (std::isnan(date)) {
        date = secondsOf(time);
        cache.store(date, std::memory_order_relaxed);
    }
    return date;
}

// The listing's sort key: newest status-change time first. One process-wide instance, made under
// the one-time initialization of a function-local static.
struct NewestFirst {
    bool operator()(const ORLContainerArchivedFileRef &a, const ORLContainerArchivedFileRef &b) const {
        // The comparison must stay strict: std::sort requires that equal dates answer false both
        // ways round. Entries with equal dates end up in no particular order.
        return a->fileCreationDate() > b->fileCreationDate();
    }
};

const NewestFirst &sortKey() {
    static const NewestFirst key;
    return key;
}

} // namespace

ORLContainerArchivedFile::ORLContainerArchivedFile(std::shared_ptr<const ORLContainer> container,
                                                   std::string absolutePath, std::string relativePath,
                                                   const struct stat &sb)
    : _container(std::move(container)), _absolutePath(std::move(absolutePath)),
      _relativePath(std::move(relativePath)), _sb(sb), _creationDate(kAbsentDate),
      _modificationDate(kAbsentDate) {}

// ---- Listing ----

std::optional<std::vector<ORLContainerArchivedFileRef>> ORLContainerArchivedFile::archivedFilesWithPath(
    const std::string &relativePath, const std::shared_ptr<const ORLContainer> &container, ErrorRef *error) {
    if (!container) {
        containerSetError(error, orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode, "no container");
        return std::nullopt;
    }
    return listArchive(relativePath, container->containerPath(), container, error);
}

std::optional<std::vector<ORLContainerArchivedFileRef>>
ORLContainerArchivedFile::archivedFilesWithPathInContainerDirectory(const std::string &relativePath,
                                                                    const std::string &containerPath,
                                                                    ErrorRef *error) {
    // The empty test comes first because front() on an empty string is undefined.
    if (containerPath.empty() || containerPath.front() != '/') {
        containerSetError(error, orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode,
                          "container path is not absolute");
        return std::nullopt;
    }
    return listArchive(relativePath, containerPath, nullptr, error);
}

std::optional<std::vector<ORLContainerArchivedFileRef>>
ORLContainer::archivedFilesMatchingPath(const std::string &relativePath, ErrorRef *error) const {
    // shared_from_this() needs a container already owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    return ORLContainerArchivedFile::archivedFilesWithPath(relativePath, shared_from_this(), error);
}

std::optional<std::vector<ORLContainerArchivedFileRef>>
ORLContainerArchivedFile::listArchive(const std::string &relativePath, const std::string &containerPath,
                                      const std::shared_ptr<const ORLContainer> &container, ErrorRef *error) {
    const std::string root = orl::path::appendingComponent(containerPath, "OldData");
    const orl::CaseInsensitiveMatcher matcher(relativePath);

    std::vector<orl::ArchiveMatch> matches;
    int err = 0;
    // A failed walk gives nullopt with err as the POSIX code, while a walk without matches gives
    // an empty vector, so callers can tell the two apart.
    if (!orl::walkArchive(root, matcher, orl::ArchiveWalkMode::Automatic, matches, &err)) {
        orl::setContainerError(error, orl::kPOSIXErrorDomain, err, "fts_read() failed", root);
        return std::nullopt;
    }
    std::vector<ORLContainerArchivedFileRef> found;
    found.reserve(matches.size());
    for (auto &match : matches) {
        // The suffix has to be cut out before match.path is moved from below. With path
        // "/c/OldData/x" and offset 11, relative is "x".
        std::string relative = match.path.substr(match.relativeOffset);
        found.push_back(ORLContainerArchivedFileRef(new ORLContainerArchivedFile(
            container, std::move(match.path), std::move(relative), match.status)));
    }
    std::sort(found.begin(), found.end(), sortKey());
    return found;
}

// ---- Properties ----

uint64_t ORLContainerArchivedFile::fileSize() const {
    return static_cast<uint64_t>(_sb.st_size);
}

orl::FileType ORLContainerArchivedFile::fileType() const {
    // The mask strips the permission bits: mode 0100644 becomes 0100000, which is S_IFREG. A FIFO
    // has no case here and is reported as Unknown.
    switch (_sb.st_mode & S_IFMT) {
    case S_IFCHR:
        return orl::FileType::CharacterSpecial;
    case S_IFDIR:
        return orl::FileType::Directory;
    case S_IFBLK:
        return orl::FileType::BlockSpecial;
    case S_IFREG:
        return orl::FileType::Regular;
    case S_IFLNK:
        return orl::FileType::SymbolicLink;
    case S_IFSOCK:
        return orl::FileType::Socket;
    default:
        return orl::FileType::Unknown;
    }
}

double ORLContainerArchivedFile::fileCreationDate() const {
    // Uses the inode's status-change time, which also moves on a chmod and not only when the file
    // is made.
    return cachedDate(_creationDate, _sb.st_ctim);
}

double ORLContainerArchivedFile::fileModificationDate() const {
    return cachedDate(_modificationDate, _sb.st_mtim);
}
