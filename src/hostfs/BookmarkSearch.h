// The bounded search for a moved document: the last way a bookmark resolves, for a process that
// may not open files by handle. It looks for the recorded device, inode and birth time in the
// recorded folder and then in each of its ancestors up to the home directory, each to a bounded
// depth, and reads at most a bounded number of directory entries in all (Bookmark.h states the
// bounds). Only Bookmark.cpp calls it.
//
// Nothing is followed: folders are opened from their parent's descriptor with O_NOFOLLOW, and
// only folders on the recorded device are entered. The search trusts nothing it finds: a
// candidate counts only when fstatat shows the recorded device and inode (and birth time, where
// both have one).
//
// Thread-safety: keeps no state; may run on any thread.
#pragma once

#include <orl/Bookmark.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orl::bookmark {

struct SearchTarget {
    std::string recordedPath; // absolute
    uint64_t device = 0;
    uint64_t inode = 0;
    std::optional<uint64_t> birthTime; // nanoseconds since the epoch
};

// The current path of the target, when the search finds it within `limits` below `home`;
// absent when the recorded path lies outside `home` or the search ends without it.
// `entriesRead`, when given, receives the number of directory entries the search read.
std::optional<std::string> searchWithinHome(const SearchTarget &target, const std::string &home,
                                            const BookmarkSearchLimits &limits,
                                            size_t *entriesRead = nullptr);

} // namespace orl::bookmark
