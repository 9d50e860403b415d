// TarArchive: writing a folder tree into a zstd-compressed tar file, and extracting such a file
// beneath a folder that the caller opened, treating the file as hostile input. Behind container
// snapshots, export and import (ContainerSnapshots.h).
//
// Writing walks from descriptor to descriptor (openat with O_NOFOLLOW, fstatat without following),
// so a link in the tree is stored as a link and never followed; regular files, folders and
// symbolic links are stored (pax format, names below one top folder), anything else is skipped.
//
// Extraction never trusts the archive: an entry with an absolute name, a ".." component, a name
// beneath a link entry, a hard link, a device, FIFO or socket, a size above the limits, an entry
// beyond the entry limit, a name that an earlier entry already made, or a second top folder makes
// the whole extraction fail. Everything is made beneath the target's descriptor, one component at
// a time (openat/mkdirat with O_NOFOLLOW; new files O_CREAT | O_EXCL | O_NOFOLLOW), owned by the
// user running the process (nothing is chowned), with the permission bits of the archive less
// set-user-id, set-group-id and sticky, and at least the owner's read and write (and search for
// folders). A symbolic link is made only when its target, read from where the link lies, stays
// inside the top folder; other links are dropped and reported. The top folder's own entry sets the
// target's mode the same way.
//
// Thread-safety: reentrant; no shared state (libarchive is loaded once, platform/LibArchive.h).
#pragma once

#include <orl/HostError.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orl::tar {

// Called now and then with the bytes and entries handled so far.
using Progress = std::function<void(uint64_t bytes, uint64_t entries)>;

struct WriteStats {
    uint64_t entries = 0; // entries written, the top folder included
    uint64_t bytes = 0;   // file contents written
    uint64_t skipped = 0; // items that are neither files, folders nor links
};

// Writes the folder open as `folder` (any descriptor of a directory, O_PATH is enough) and
// everything below it to `outFd` as a zstd-compressed tar whose entries are named
// "<topName>/<path below the folder>". `folderPath` names the folder in error texts only. Fails
// with the POSIX error of the failed call (file path the item) or a POSIX EIO error
// "cannot write the archive: <libarchive's reason>"; what was written to `outFd` is then not a
// complete archive.
bool writeTree(int folder, const std::string &folderPath, const std::string &topName, int outFd,
               const Progress &progress, WriteStats *stats, ErrorRef *error);

struct Limits {
    uint64_t maxTotalBytes = uint64_t(1) << 40; // file contents, all entries together
    uint64_t maxEntrySize = uint64_t(1) << 38;  // one file
    uint64_t maxEntries = 10'000'000;
    size_t maxDepth = 256;       // components below the top folder
    size_t maxPathLength = 4096; // bytes of one entry's name
};

struct ExtractReport {
    std::string topName; // the archive's top folder
    uint64_t entries = 0;
    uint64_t bytes = 0;
    // Links that were not made because their target leaves the top folder: path below the top
    // folder, target.
    std::vector<std::pair<std::string, std::string>> droppedLinks;
};

// Extracts the zstd-compressed (or plain) tar read from `inFd` beneath the empty folder open as
// `target` (a directory descriptor; `targetPath` for error texts): an entry
// "<top>/<path>" becomes `target`/<path>. Fails on the first refused entry with POSIX 100022
// "refused archive entry "<name>": <reason>", on a malformed archive with POSIX 100022 "cannot read
// the archive: <libarchive's reason>", when the contents would not fit the free space of the target's
// file system with POSIX ENOSPC, and with the POSIX error of a failed call; the caller removes
// what was made (the target folder is its own, new one).
bool extractTree(int inFd, int target, const std::string &targetPath, const Limits &limits,
                 const Progress &progress, ExtractReport *report, ErrorRef *error);

} // namespace orl::tar
