/*
 * Builds the new file under a random sibling name and moves it to its final name as the last
 * change. writeFileAtomicallyAt gets its descriptor and temporary name from createTemporaryFileAt,
 * then runs the system calls in a fixed order. The data is synchronized before the rename and the
 * folder after it, so the name cannot outlive a crash while its contents are lost.
 */
#include "hostfs/AtomicWrite.h"

#include "hostfs/DescriptorIO.h"
#include "platform/ScopedDescriptor.h"

#include <orl/Path.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

int createTemporaryFileAt(int folder, std::string_view prefix, std::string *name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate(prefix);
        uint64_t bits = generator();
        // Takes six base-62 digits, lowest first: bits = 125 gives 1, 2, 0, 0, 0, 0 and so the
        // suffix "bcaaaa".
        for (int i = 0; i < 6; ++i, bits /= 62)
            candidate += kLetters[bits % 62];
        int fd = openat(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (name) *name = std::move(candidate);
            return fd;
        }
        // A taken name is worth another draw; an error such as EACCES would come back for the next
        // name too.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

AtomicWriteResult writeFileAtomicallyAt(int folder, const std::string &name, const void *bytes, size_t length,
                                        mode_t mode, ExistingItem existing) {
    if (!path::isSingleName(name)) return {EINVAL, AtomicWriteStep::Create};
    std::string temporary;
    ScopedDescriptor fd(createTemporaryFileAt(folder, "." + name + ".", &temporary));
    if (!fd.valid()) return {errno, AtomicWriteStep::Create};
    // The error arrives by value, read before unlinkat can overwrite errno.
    auto fail = [&](int err, AtomicWriteStep step) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return AtomicWriteResult{err, step};
    };
    if (::fchmod(fd.get(), mode) != 0) return fail(errno, AtomicWriteStep::Write);
    if (int err = writeAll(fd.get(), bytes, length)) return fail(err, AtomicWriteStep::Write);
    if (::fsync(fd.get()) != 0) return fail(errno, AtomicWriteStep::Write);
    // release() gives up ownership first, so the destructor does not close the number a second
    // time.
    if (::close(fd.release()) != 0) return fail(errno, AtomicWriteStep::Write);
    if (existing == ExistingItem::Replace) {
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
            return fail(errno, AtomicWriteStep::Rename);
    } else if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without RENAME_NOREPLACE: a hard link refuses an existing name as well.
        if (errno != EINVAL || ::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0)
            return fail(errno, AtomicWriteStep::Rename);
        ::unlinkat(folder, temporary.c_str(), 0);
    }
    // Does not go through fail: the temporary name is already gone here.
    if (::fsync(folder) != 0) return {errno, AtomicWriteStep::SyncFolder};
    return {};
}

} // namespace orl
