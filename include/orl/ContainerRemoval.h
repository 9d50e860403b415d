// Removing a whole container, emptying its Data folder, and pruning its archive ("OldData").
//
// Each first takes what it removes away from its name in one rename (to a hidden name beside it,
// ".orl-remove-<random>"), so that the container, its Data or an archive folder is either there
// whole or gone, and then removes it from that folder's descriptor, walking with openat(O_NOFOLLOW)
// and unlinkat: a link met anywhere is removed as a link and never followed.
//
// Thread-safety: reentrant.
#pragma once

#include <orl/ArchiveContents.h>
#include <orl/Export.h>
#include <orl/HostError.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orl {

// Removes the container directory `containerPath`. Fails with the POSIX error of the rename
// (ENOENT: no container); when the removal then stops at an item, its host error (the rest lies
// in the hidden folder, named in the error's file path).
ORL_EXPORT bool removeContainer(const std::string &containerPath, ErrorRef *error = nullptr);

// Replaces the container's "Data" by a new empty folder (mode 0700) and removes the old one.
// Fails as removeContainer; when the new folder cannot be made the old one is put back.
ORL_EXPORT bool emptyContainerData(const std::string &containerPath, ErrorRef *error = nullptr);

// The archive's default retention, in days, that `orlctl archive prune` applies without
// --older-than and that `archive list` shows.
inline constexpr unsigned kDefaultArchiveRetentionDays = 30;

// Removes every archive folder of the container (directly inside "OldData") whose time
// (archiveFolderTime, else its modification time) is earlier than `before` (seconds since 1970).
// Returns the names removed, oldest first; a missing "OldData" removes nothing. Fails with the
// POSIX error of opening or listing "OldData" or the removal's error (the folders removed until
// then stay removed).
ORL_EXPORT std::optional<std::vector<std::string>> pruneArchive(const std::string &containerPath,
                                                                double before, ErrorRef *error = nullptr);

} // namespace orl
