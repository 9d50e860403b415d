// Bookmark: data that records where a document is, so that it can be found again after the
// program that wrote it has gone (the autosave information file refers to documents this way).
//
// The data is a binary property list, a dictionary:
//   "BookmarkKind"    "org.tevik.orl.bookmark"   (what the data is)
//   "BookmarkVersion" 1                          (readers refuse other versions)
//   "Path"            the document's absolute path when the bookmark was made
//   "Device", "Inode" its st_dev and st_ino then
//   "BirthTime"       optional, where the file system records one: its birth time (statx), in
//                     nanoseconds since the epoch
//   "FileHandle"      optional, where the file system gives one: a dictionary with "MountId"
//                     (the mount's id from name_to_handle_at), "HandleType" and "HandleBytes"
//                     (the kernel file handle).
// Resolution never asks anyone and never mounts anything: the recorded path when it still names
// the same device, inode and birth time; else, when the process may open by handle
// (CAP_DAC_READ_SEARCH) and the mount with that id is still mounted, the file handle through
// open_by_handle_at, with the document's current path read from the descriptor (so a document
// renamed or moved within its volume is still found); else, when the recorded path lies inside
// the home directory, a bounded search (below); else the bookmark does not resolve.
//
// The search, for a process that may not use file handles (a desktop user): the recorded folder,
// then each of its ancestors up to the home directory, is searched for an entry with the recorded
// inode number, down to `maxDepth` folders below it (the part already searched from the folder
// before is skipped); an entry counts when fstatat shows the recorded device and inode and the
// recorded birth time (where the file system reports one). No link is followed and no other file
// system entered. One resolution reads at most `maxEntries` directory entries in all and then
// gives up: kBookmarkSearchMaxDepth (8) and kBookmarkSearchMaxEntries (50,000) unless the caller
// gives other limits. Reading an entry costs a few hundred nanoseconds from the caches (bench/
// bench_bookmark_search.cpp measures a home of 100,000 files).
//
// Bookmark data is untrusted input: malformed data gives an error, never a crash.
//
// Thread-safety: the functions keep no state and may be called from any thread.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/PropertyList.h>
#include <orl/URL.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orl {

// Resolution options; the resolution never interacts and never mounts, whichever are given.
enum BookmarkResolutionOptions : uint64_t {
    BookmarkResolutionWithoutUI = 0x100,
    BookmarkResolutionWithoutMounting = 0x200,
};

// Largest bookmark data that resolution reads.
inline constexpr size_t kBookmarkMaxSize = size_t{64} * 1024;

// The bounds of the search for a moved document (see above).
inline constexpr size_t kBookmarkSearchMaxDepth = 8;
inline constexpr size_t kBookmarkSearchMaxEntries = 50000;
// Other bounds for one resolution's search.
struct BookmarkSearchLimits {
    size_t maxDepth = kBookmarkSearchMaxDepth;     // folders below each searched ancestor
    size_t maxEntries = kBookmarkSearchMaxEntries; // directory entries read by one resolution
};

class ORL_EXPORT Bookmark {
  public:
    // Bookmark data for the item at the absolute path `path` (the final symbolic link, if any, is
    // not followed). Fails with the POSIX error of lstat, or POSIX EINVAL for a relative path. A
    // file system without file handles gives data without "FileHandle".
    static std::optional<PlistData> bookmarkDataForPath(const std::string &path, ErrorRef *error = nullptr);

    // The file URL that `data` leads to now (see above), searching within the process's home
    // directory (processHomeDirectory()). Fails with host code 259 "bookmark data is malformed:
    // <detail>" for data that is not a bookmark of this version, and with host code 4 "bookmark
    // does not resolve" (file path: the recorded path) when the document cannot be found.
    // `isStale`, when given, is set to true when the document was found at another path.
    static std::optional<URL> resolveBookmarkData(const PlistData &data, uint64_t options,
                                                  bool *isStale = nullptr, ErrorRef *error = nullptr);
    // The same, searching within `homeDirectory` with `limits`.
    static std::optional<URL> resolveBookmarkDataInHome(const PlistData &data, uint64_t options,
                                                        const std::string &homeDirectory,
                                                        const BookmarkSearchLimits &limits = {},
                                                        bool *isStale = nullptr, ErrorRef *error = nullptr);
};

} // namespace orl
