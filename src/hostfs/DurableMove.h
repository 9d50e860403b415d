// DurableMove: the move across file systems behind HostFileManager::moveItem, which copies and
// then removes the source, made so that a crash at any point leaves the item whole at its source
// or at its destination (or at both), never in neither place.
//
// The copy is flushed to disk before the source is touched: every copied file and folder is
// synced (fsync, never through a symbolic link), then the destination's parent folder. Only then
// is the source removed. When the copy or the sync fails, what was copied is removed again and
// the source stays as it was.
//
// Thread-safety: reentrant; the test hook is process-wide and meant for single-threaded tests.
#pragma once

#include <orl/HostError.h>

#include <functional>
#include <string>

namespace orl {

namespace test {
class TestSwitches;
} // namespace test

// Copies `src` to `dst` (which must not exist; filetree::copyItem), syncs the copy and the
// destination's parent, then removes `src`. On failure false with the error of the copy, of the
// sync (POSIX errno "fsync", path of the item) or of the removal; the source is whole unless the
// removal itself failed part way, in which case the complete, synced copy is at `dst`.
bool durableCopyThenRemove(const std::string &src, const std::string &dst, ErrorRef *error);

// The same for an item named `sname` in the folder `sdir` moved to `dname` in `ddir` (the
// descriptor-based move): the copy is opened beneath `ddir` without following a link, synced,
// then `ddir` is synced, then the source is removed. `spath` and `dpath` name the items in errors.
bool durableCopyThenRemoveAt(int sdir, const char *sname, const std::string &spath, int ddir,
                             const char *dname, const std::string &dpath, ErrorRef *error);

// Syncs `path` and, for a directory, everything below it (files and folders, links skipped),
// without following links. False with a POSIX error for the first item that cannot be synced.
bool syncTree(const std::string &path, ErrorRef *error);

// The seam at which a test stops a move between its synced copy and the removal of its source.
// Only the tests' switch board (tests/support/TestSwitches.h) reaches it.
class DurableMoveSeam {
  private:
    // A function called after the copy is synced and before the source is removed; when it
    // returns false (with an error) the move stops there as if the process had died, except that
    // the error is reported. An empty function removes the hook.
    static void setHook(std::function<bool(ErrorRef *)> hook);
    friend class test::TestSwitches;
};

} // namespace orl
