#include <orl/ORLContainerArchivedFile.h>

#include <orl/ORLContainer.h>
#include <orl/ORLContainerErrors.h>
#include <orl/Path.h>

#include "container/CaseInsensitiveMatcher.h"
#include "platform/LogFormat.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fts.h>
#include <limits>
#include <string_view>

namespace {

constexpr double kAbsentDate = std::numeric_limits<double>::quiet_NaN();

double secondsOf(const struct timespec &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Fills a date cache on first use. Every thread computes the same value from the immutable status
// record, so a relaxed load and store suffice: a racing thread at worst computes it once more.
double cachedDate(std::atomic<double> &cache, const struct timespec &time) {
    double date = cache.load(std::memory_order_relaxed);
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
        return a->fileCreationDate() > b->fileCreationDate();
    }
};

const NewestFirst &sortKey() {
    static const NewestFirst key;
    return key;
}

// The listing's failure, stored as ORLContainer::setError stores it. Listings by directory path
// have no container to call, so they log and store the same error here.
void setListingError(const ORLContainer *container, ErrorRef *error, const std::string &message,
                     const std::string &path, const std::string &domain, int64_t code) {
    if (container) {
        container->setError(error, message, path, domain, code);
        return;
    }
    orl::log::debug("Container error for path {}: {}", path, message);
    if (error)
        *error = HostError::make(domain, code,
                                 {{orl::kLocalizedDescriptionKey, message}, {orl::kFilePathErrorKey, path}});
}

} // namespace

ORLContainerArchivedFile::ORLContainerArchivedFile(std::shared_ptr<const ORLContainer> container,
                                                   std::string absolutePath, std::string relativePath,
                                                   const struct stat &sb)
    : _container(std::move(container)), _absolutePath(std::move(absolutePath)),
      _relativePath(std::move(relativePath)), _sb(sb), _creationDate(kAbsentDate),
      _modificationDate(kAbsentDate) {}

// ---- Listing ----

std::optional<std::vector<ORLContainerArchivedFileRef>>
ORLContainerArchivedFile::archivedFilesWithPath(const std::string &relativePath,
                                                const std::shared_ptr<const ORLContainer> &container,
                                                ErrorRef *error) {
    if (!container) {
        containerSetError(error, orl::kPOSIXErrorDomain, kORLPOSIXInvalidInputCode, "no container");
        return std::nullopt;
    }
    return listArchive(relativePath, container->containerPath(), container, error);
}

std::optional<std::vector<ORLContainerArchivedFileRef>>
ORLContainerArchivedFile::archivedFilesWithPathInContainerDirectory(const std::string &relativePath,
                                                                    const std::string &containerPath,
                                                                    ErrorRef *error) {
    if (containerPath.empty() || containerPath.front() != '/') {
        containerSetError(error, orl::kPOSIXErrorDomain, kORLPOSIXInvalidInputCode,
                          "container path is not absolute");
        return std::nullopt;
    }
    return listArchive(relativePath, containerPath, nullptr, error);
}

std::optional<std::vector<ORLContainerArchivedFileRef>>
ORLContainer::archivedFilesMatchingPath(const std::string &relativePath, ErrorRef *error) const {
    return ORLContainerArchivedFile::archivedFilesWithPath(relativePath, shared_from_this(), error);
}

std::optional<std::vector<ORLContainerArchivedFileRef>>
ORLContainerArchivedFile::listArchive(const std::string &relativePath, const std::string &containerPath,
                                      const std::shared_ptr<const ORLContainer> &container, ErrorRef *error) {
    const std::string root = orl::path::appendingComponent(containerPath, "OldData");
    const orl::CaseInsensitiveMatcher matcher(relativePath);

    std::string rootArgument = root;
    char *roots[] = {rootArgument.data(), nullptr};
    errno = 0;
    FTS *tree = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!tree) {
        int err = errno ? errno : EINVAL;
        setListingError(container.get(), error, "fts_read() failed", root, orl::kPOSIXErrorDomain, err);
        return std::nullopt;
    }

    std::vector<ORLContainerArchivedFileRef> found;
    size_t prefixLength = 0; // the current archive folder's path and the separator after it
    for (;;) {
        errno = 0;
        FTSENT *entry = fts_read(tree);
        if (!entry) break;
        switch (entry->fts_info) {
        case FTS_D:
            if (entry->fts_level == 1) prefixLength = size_t(entry->fts_pathlen) + 1;
            continue;
        case FTS_DOT:
            continue;
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
            orl::log::debug("fts_read() failed on \"{}\": #{}: {}", entry->fts_path, entry->fts_errno,
                            std::strerror(entry->fts_errno));
            continue;
        default:
            break;
        }
        // Candidates lie inside an archive folder. The root itself and anything directly inside it
        // that is not a folder have no archive folder to be relative to.
        if (entry->fts_level < 2 || size_t(entry->fts_pathlen) <= prefixLength) continue;
        std::string_view path(entry->fts_path, entry->fts_pathlen);
        std::string_view relative = path.substr(prefixLength);
        if (!matcher.matches(relative)) continue;
        found.push_back(ORLContainerArchivedFileRef(
            new ORLContainerArchivedFile(container, std::string(path), std::string(relative), *entry->fts_statp)));
    }
    const int err = errno;
    fts_close(tree);
    if (err) {
        setListingError(container.get(), error, "fts_read() failed", root, orl::kPOSIXErrorDomain, err);
        return std::nullopt;
    }
    std::sort(found.begin(), found.end(), sortKey());
    return found;
}

// ---- Properties ----

uint64_t ORLContainerArchivedFile::fileSize() const { return static_cast<uint64_t>(_sb.st_size); }

orl::FileType ORLContainerArchivedFile::fileType() const {
    switch (_sb.st_mode & S_IFMT) {
    case S_IFCHR: return orl::FileType::CharacterSpecial;
    case S_IFDIR: return orl::FileType::Directory;
    case S_IFBLK: return orl::FileType::BlockSpecial;
    case S_IFREG: return orl::FileType::Regular;
    case S_IFLNK: return orl::FileType::SymbolicLink;
    case S_IFSOCK: return orl::FileType::Socket;
    default: return orl::FileType::Unknown;
    }
}

double ORLContainerArchivedFile::fileCreationDate() const { return cachedDate(_creationDate, _sb.st_ctim); }

double ORLContainerArchivedFile::fileModificationDate() const {
    return cachedDate(_modificationDate, _sb.st_mtim);
}
