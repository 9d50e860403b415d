// ORLContainerArchivedFile: one archived copy of a file or folder in a container's archive.
//
// An item that the writable container archives (ORLMutableContainer::backupFile) moves into an
// archive folder, containerPath/"OldData"/<stamp>-<random>, under the item's path relative to the
// Data directory. The listing operations below walk the archive (never following a symbolic
// link) and return every archived copy of one relative path, newest first; each record holds the
// item's paths and the status record that the walk read. Records are made only by the listing.
//
// Callers: anyone holding a container (ORLContainer::archivedFilesMatchingPath lists its own
// archive); the writable container restores a listed copy (ORLMutableContainer::restoreFile).
//
// Thread-safety: records are immutable apart from the two date caches, which are filled on first
// use through atomics (relaxed loads and stores of a value that every thread computes identically
// from the immutable status record), so a record may be shared and read from any thread. The
// listing takes no lock; its sort key is a process-wide constant made under a one-time
// initialization.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/HostFileManager.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

class ORLContainer;
class ORLContainerArchivedFile;
// Archived files are immutable values, shared.
using ORLContainerArchivedFileRef = std::shared_ptr<const ORLContainerArchivedFile>;

class ORL_EXPORT ORLContainerArchivedFile {
  public:
    ORLContainerArchivedFile(const ORLContainerArchivedFile &) = delete;
    ORLContainerArchivedFile &operator=(const ORLContainerArchivedFile &) = delete;

    // Every archived copy of `relativePath` in `container`'s archive, newest first (by
    // fileCreationDate); possibly empty. Matching ignores case (full Unicode case folding). A
    // missing "OldData" folder gives an empty list. Entries that cannot be examined (unreadable
    // folders, entries in error, candidates whose status cannot be read) are logged at debug level as
    //   fts_read() failed on "<path>": #<errno>: <text>
    // and skipped. Fails, returning nothing, when the walk cannot be started or ends with an
    // error number: the container's setError with "fts_read() failed", the archive root as path,
    // the POSIX domain and that number. A null container fails with POSIX 100022 "no container".
    static std::optional<std::vector<ORLContainerArchivedFileRef>>
    archivedFilesWithPath(const std::string &relativePath,
                          const std::shared_ptr<const ORLContainer> &container, ErrorRef *error = nullptr);

    // The same listing for the container directory at `containerPath`, for callers that hold no
    // container object (a tool inspecting a container whose metadata cannot be read). The records
    // hold no container (container() is null), so a writable container refuses to restore them.
    // Failures are reported as above (logged "Container error for path ..." and stored as the
    // container's setError stores them); a container path that is not absolute fails with POSIX
    // 100022 "container path is not absolute".
    static std::optional<std::vector<ORLContainerArchivedFileRef>>
    archivedFilesWithPathInContainerDirectory(const std::string &relativePath,
                                              const std::string &containerPath, ErrorRef *error = nullptr);

    // The container whose archive holds the item; null for records listed by directory path.
    const std::shared_ptr<const ORLContainer> &container() const { return _container; }
    // The item's full path.
    const std::string &absolutePath() const { return _absolutePath; }
    // The same as absolutePath().
    const std::string &description() const { return _absolutePath; }
    // The item's path below its archive folder, as it is spelled on disk.
    const std::string &relativePath() const { return _relativePath; }
    // The size from the status record, in bytes.
    uint64_t fileSize() const;
    // The type from the mode's file-type bits: regular, directory, symbolic link, socket,
    // character or block special; any other type (a FIFO) is orl::FileType::Unknown.
    orl::FileType fileType() const;
    // The status-change time (not the birth time), in seconds since 1970-01-01 UTC with the
    // nanoseconds as a fraction. Computed on first use and cached.
    double fileCreationDate() const;
    // The modification time, in the same form. Computed on first use and cached.
    double fileModificationDate() const;

  private:
    ORLContainerArchivedFile(std::shared_ptr<const ORLContainer> container, std::string absolutePath,
                             std::string relativePath, const struct stat &sb);

    // The walk behind both listings; `container` may be null.
    static std::optional<std::vector<ORLContainerArchivedFileRef>>
    listArchive(const std::string &relativePath, const std::string &containerPath,
                const std::shared_ptr<const ORLContainer> &container, ErrorRef *error);

    std::shared_ptr<const ORLContainer> _container;
    std::string _absolutePath;
    std::string _relativePath;
    struct stat _sb;
    // NaN while absent.
    mutable std::atomic<double> _creationDate;
    mutable std::atomic<double> _modificationDate;
};
