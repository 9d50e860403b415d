// Everything a container's archive ("OldData") holds, folder by folder: what `orlctl archive list
// ID` shows without a path.
//
// The walk goes from descriptor to descriptor (openat with O_NOFOLLOW, fstatat without
// following): a link in the archive is listed as a link and never followed. An archive folder
// holds each item under its path relative to Data with the folders on the way; so the items are
// its files, links and other non-folders, and the folders that hold nothing.
//
// Thread-safety: reentrant.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/HostFileManager.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orl {

// The time an archive folder's name gives ("20240115T143012.34-0800-1a2b3c4d": its stamp with
// its zone), in seconds since 1970; absent for a name of another form.
ORL_EXPORT std::optional<double> archiveFolderTime(const std::string &name);

// One item of a container's archive, as listArchiveContents finds it.
struct ArchivedItem {
    std::string folder;                // the archive folder's name
    std::optional<double> folderTime;  // the time its name gives (archiveFolderTime)
    std::string relativePath;          // below the archive folder
    std::string absolutePath;          // its whole path
    FileType type = FileType::Unknown; // what it is (a link is not followed)
    uint64_t size = 0;                 // its size in bytes
    double statusChangeTime = 0;       // seconds since 1970
};

// The items of every archive folder of the container directory `containerPath`, by folder name
// then path. A missing "OldData" gives an empty list; a non-folder directly inside it is left out.
// Fails with the POSIX error of a folder that cannot be opened or listed.
ORL_EXPORT std::optional<std::vector<ArchivedItem>> listArchiveContents(const std::string &containerPath,
                                                                        ErrorRef *error = nullptr);

} // namespace orl
