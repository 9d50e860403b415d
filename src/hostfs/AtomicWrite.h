// AtomicWrite: writes a whole file beneath an open folder so that a reader of its name sees the
// old file or the complete new one, never a part, and the new one survives a crash once the call
// returns. The bytes go to a temporary file ".<name>.XXXXXX" made exclusively in the same folder
// (O_CREAT | O_EXCL | O_NOFOLLOW), which is given its mode, written, synchronized and renamed onto
// the name; then the folder is synchronized. Whatever fails, the temporary file is removed.
// createTemporaryFileAt is the first step on its own, for HostFileManager and the atomic file
// handle, which write the temporary file themselves. The trust store, the bundle signer and the
// key writer call writeFileAtomicallyAt.
//
// Thread-safety: reentrant; concurrent writers of one name each use their own temporary file and
// the last rename wins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orl {

// Creates a new file "<prefix>" + six random letters and digits in `folder`, opened for reading
// and writing with mode 0600, never through a link. Returns the descriptor and stores the name,
// or -1 with errno (EEXIST after 100 names that all existed).
int createTemporaryFileAt(int folder, std::string_view prefix, std::string *name);

// What a write does to an item already at the name.
enum class ExistingItem {
    Replace, // the new file takes its place (renameat)
    Keep,    // the write fails with EEXIST and the item stays (renameat2 RENAME_NOREPLACE)
};

// The step of writeFileAtomicallyAt that failed.
enum class AtomicWriteStep {
    None,       // nothing failed
    Create,     // the temporary file could not be made
    Write,      // setting its mode, writing, synchronizing or closing it failed
    Rename,     // it could not take the name
    SyncFolder, // the name is in place, but the folder could not be synchronized
};

struct AtomicWriteResult {
    int error = 0; // errno of the failed step, 0 on success
    AtomicWriteStep step = AtomicWriteStep::None;
    explicit operator bool() const { return error == 0; }
};

// Writes the `length` bytes at `bytes` as `name` (one component) in `folder` (a directory
// descriptor that may be written through; not O_PATH), with exactly `mode` whatever the umask.
// A name that is not one component fails at Create with EINVAL. On a failure before SyncFolder
// the name is as it was and no temporary file is left.
AtomicWriteResult writeFileAtomicallyAt(int folder, const std::string &name, const void *bytes, size_t length,
                                        mode_t mode, ExistingItem existing = ExistingItem::Replace);

} // namespace orl
