/*
 * Packs a folder tree into a zstd-compressed tar archive and unpacks such an archive below an open
 * folder, calling libarchive through a table of functions. writeTree walks the tree depth first
 * with one Writer: addFolder lists a folder, addChild picks the handler for each item, and the
 * handlers share one archive entry and one read buffer. extractTree passes each readable header to
 * Extractor::entry, where checkEntry judges name and kind before makeFile, makeFolder or makeLink
 * touches the disk. Items are reached by descriptor and name; the full path strings serve error
 * texts. Both directions stop at the first error and remove nothing already written.
 */
#include "hostfs/TarArchive.h"

#include "platform/LibArchive.h"
#include "platform/ScopedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_set>

namespace orl::tar {

namespace {

// 1 MiB, the largest piece of a file that one read takes.
constexpr size_t kBufferSize = size_t(1) << 20;
// Progress is due after 16 MiB of contents or 256 entries, whichever comes first, so many small
// files and one huge file both keep reporting.
constexpr uint64_t kProgressBytes = uint64_t(16) << 20;
constexpr uint64_t kProgressEntries = 256;
// The code for faults in the archive itself, such as a refused entry or a broken format. It shares
// kPOSIXErrorDomain with the plain errno values that failing system calls give.
constexpr int64_t kInvalidInput = 100022;

// Callers return this result directly as their own failure, so they depend on storeError answering
// false. The same holds for unavailable, fail, refuse and readArchiveFailure.
bool posixFailure(ErrorRef *error, int err, const std::string &what, const std::string &path) {
    return storeError(error, HostError::posix(err, what, path));
}

bool unavailable(ErrorRef *error) {
    return storeError(error,
                      HostError::withDescription(kPOSIXErrorDomain, ENOSYS,
                                                 "libarchive cannot be loaded: " + libarchive::loadError()));
}

// The error text may be null, and building a std::string from null is undefined, hence the
// fallback. The archive must not have been freed yet.
std::string archiveReason(const libarchive::Functions &f, struct archive *a) {
    const char *text = f.errorString(a);
    return text ? text : "unknown error";
}

// ---- Writing ----

struct Writer {
    // A Writer borrows all of these for one run. writeTree makes and frees the archive and the
    // entry, so a Writer must not be used after that.
    const libarchive::Functions &f;
    struct archive *archive;
    struct archive_entry *entry;
    const Progress &progress;
    WriteStats stats;
    // Allocated once and reused for every file; this works because files are written strictly one
    // after another.
    std::vector<char> buffer = std::vector<char>(kBufferSize);
    uint64_t lastReportBytes = 0, lastReportEntries = 0;

    bool fail(ErrorRef *error) {
        return storeError(
            error, HostError::withDescription(kPOSIXErrorDomain, EIO,
                                              "cannot write the archive: " + archiveReason(f, archive)));
    }

    // Called after each chunk of a file and after each child of a folder. It stays silent only
    // while both distances are below their thresholds: 3 MiB and 256 entries since the last report
    // does report, 3 MiB and 255 entries does not.
    void report() {
        if (!progress) return;
        if (stats.bytes - lastReportBytes < kProgressBytes &&
            stats.entries - lastReportEntries < kProgressEntries)
            return;
        lastReportBytes = stats.bytes;
        lastReportEntries = stats.entries;
        progress(stats.bytes, stats.entries);
    }

    // Fills the shared entry but writes nothing; writeHeader sends it. Type and size come as
    // arguments because `st` cannot always supply them: folders and links are stored with size 0.
    bool header(const std::string &name, const struct stat &st, mode_t type, int64_t size, ErrorRef *error) {
        // Without clearing, fields of the previous item, such as a link target, would carry over
        // into this one.
        f.entryClear(entry);
        f.entrySetPathname(entry, name.c_str());
        f.entrySetFiletype(entry, type);
        f.entrySetPerm(entry, st.st_mode & 07777);
        f.entrySetSize(entry, size);
        f.entrySetMtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        return true;
        (void)error;
    }

    bool writeHeader(ErrorRef *error) {
        // libarchive's result codes fall as the trouble grows, so a value below ARCHIVE_WARN means
        // failed or fatal. A mere warning still counts as a written entry.
        if (f.writeHeader(archive, entry) < ARCHIVE_WARN) return fail(error);
        ++stats.entries;
        return true;
    }

    bool addFile(int folder, const char *name, const std::string &entryName, const std::string &path,
                 ErrorRef *error) {
        // O_NONBLOCK matters when the name has become a FIFO since addChild looked at it: a
        // blocking open would wait for a writer, while this one returns and the type check below
        // skips the item.
        ScopedDescriptor fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT) return true; // gone meanwhile
            return posixFailure(error, errno, "cannot open", path);
        }
        struct stat st;
        // Size, mode and time come from the open descriptor, so they describe the very file that
        // is read, not what the name meant when addChild examined it.
        if (::fstat(fd.get(), &st) != 0) return posixFailure(error, errno, "cannot examine", path);
        if (!S_ISREG(st.st_mode)) { // swapped meanwhile for something else: not followed
            ++stats.skipped;
            return true;
        }
        header(entryName, st, AE_IFREG, st.st_size, error);
        if (!writeHeader(error)) return false;
        // The header has already promised st_size bytes, so reading stops there even if the file
        // has grown. A file of 10 bytes that grows to 15 during the run is stored as its first 10.
        uint64_t left = uint64_t(st.st_size);
        while (left > 0) {
            ssize_t n = ::read(fd.get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return posixFailure(error, errno, "cannot read", path);
            }
            if (n == 0) break; // the file shrank: libarchive pads the entry with zeros
            if (f.writeData(archive, buffer.data(), size_t(n)) < 0) return fail(error);
            left -= uint64_t(n);
            stats.bytes += uint64_t(n);
            report();
        }
        if (f.writeFinishEntry(archive) < ARCHIVE_WARN) return fail(error);
        return true;
    }

    // The names in the folder open as `folder`, sorted (so that archives of one tree are alike).
    bool listFolder(int folder, const std::string &path, std::vector<std::string> &names, ErrorRef *error) {
        // Opening "." gives a listing descriptor with its own read position. closedir closes that
        // one, so `folder` stays open for the openat calls on the children.
        int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return posixFailure(error, errno, "cannot open", path);
        std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(listing), ::closedir);
        if (!dir) {
            // When fdopendir fails it has not taken over the descriptor, which must then be closed
            // by hand. errno is saved first because close may change it.
            int err = errno;
            ::close(listing);
            return posixFailure(error, err, "cannot list", path);
        }
        for (;;) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it is reset before each call and tested after the loop.
            errno = 0;
            struct dirent *e = ::readdir(dir.get());
            if (!e) break;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        if (errno != 0) return posixFailure(error, errno, "cannot list", path);
        std::sort(names.begin(), names.end());
        return true;
    }

    bool addLink(int folder, const std::string &name, const std::string &entryName, const std::string &path,
                 const struct stat &st, ErrorRef *error) {
        // Some file systems report size 0 for a link; the buffer then gets 256 bytes. A link with
        // st_size 12 gets 13.
        std::string target(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (n < 0) {
            // An item that has vanished is passed over without counting as skipped; `skipped`
            // counts items that are there but cannot be stored as what they are.
            if (errno == ENOENT) return true;
            if (errno == EINVAL) { // no longer a link: changed meanwhile
                ++stats.skipped;
                return true;
            }
            return posixFailure(error, errno, "cannot read the link", path);
        }
        // readlinkat adds no terminating null and returns the length, so the string is cut to the
        // bytes really read.
        target.resize(size_t(n));
        header(entryName, st, AE_IFLNK, 0, error);
        // Must follow header, which clears the entry and would wipe the target.
        f.entrySetSymlink(entry, target.c_str());
        return writeHeader(error);
    }

    // One item of a folder, by its kind; an item that changed meanwhile is skipped, never followed.
    bool addChild(int folder, const std::string &name, const std::string &entryName, const std::string &path,
                  ErrorRef *error) {
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link show up as a link, so it is archived as one and the
        // walk does not enter the folder it points to.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || posixFailure(error, errno, "cannot examine", path);
        if (S_ISREG(st.st_mode)) return addFile(folder, name.c_str(), entryName, path, error);
        if (S_ISLNK(st.st_mode)) return addLink(folder, name, entryName, path, st, error);
        // Sockets, FIFOs and devices end here: counted, not archived, and no error.
        if (!S_ISDIR(st.st_mode)) {
            ++stats.skipped;
            return true;
        }
        ScopedDescriptor sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
            if (errno == ENOENT) return true;
            if (errno == ELOOP || errno == ENOTDIR) { // swapped for a link meanwhile
                ++stats.skipped;
                return true;
            }
            return posixFailure(error, errno, "cannot open", path);
        }
        return addFolder(sub.get(), entryName, path, st, error);
    }

    // Writes the folder's own header before its children, so that extraction meets the folder
    // first. It recurses through addChild, and each level keeps one folder descriptor open, so
    // very deep trees use up descriptors and stack.
    bool addFolder(int folder, const std::string &entryName, const std::string &path, const struct stat &st,
                   ErrorRef *error) {
        header(entryName, st, AE_IFDIR, 0, error);
        if (!writeHeader(error)) return false;
        std::vector<std::string> names;
        if (!listFolder(folder, path, names, error)) return false;
        // Both strings are cut back to their prefix for each child instead of being built anew.
        // With entryName "top" the prefix is "top/" (length 4): child "a" gives "top/a", the
        // resize restores "top/", and child "b" gives "top/b".
        std::string childPath = path + "/", childEntry = entryName + "/";
        const size_t pathLength = childPath.size(), entryLength = childEntry.size();
        for (const auto &name : names) {
            childPath.resize(pathLength);
            childPath += name;
            childEntry.resize(entryLength);
            childEntry += name;
            if (!addChild(folder, name, childEntry, childPath, error)) return false;
            report();
        }
        return true;
    }
};

// ---- Extracting ----

bool refuse(ErrorRef *error, const std::string &name, const std::string &reason) {
    return storeError(error, HostError::withDescription(kPOSIXErrorDomain, kInvalidInput,
                                                        "refused archive entry \"" + name + "\": " + reason));
}

// The components of `name` without empty and "." ones; false when one is "..".
bool splitName(const std::string &name, std::vector<std::string> &components) {
    // "a//b/./c/" gives a, b, c. The loop runs while start <= size, so a trailing slash yields one
    // last empty piece, which is dropped. On a false return `components` may be partly filled.
    components.clear();
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string c = name.substr(start, end - start);
        if (c == "..") return false;
        if (!c.empty() && c != ".") components.push_back(std::move(c));
        start = end + 1;
    }
    return true;
}

// Whether `target`, read from the folder `folderComponents` below the top folder, stays inside it.
bool staysInside(const std::vector<std::string> &folderComponents, const std::string &target) {
    // An empty or absolute target is turned down at once. Otherwise `depth` counts folders below
    // the top while the target is read from left to right, and it may not drop below 0 at any
    // point. For a link in folder "a" (depth 1), "../x" goes 0, 1 and passes; "../../top/x" fails
    // at its second "..", even though it names the top folder again.
    if (target.empty() || target[0] == '/') return false;
    size_t depth = folderComponents.size();
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        const std::string c = target.substr(start, end - start);
        if (c == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!c.empty() && c != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

// The first `count` components with slashes between: a, b, c with count 2 gives "a/b", and count 0
// gives "", the key of the target folder itself.
std::string joined(const std::vector<std::string> &components, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += components[i];
    }
    return out;
}

struct Extractor {
    // One Extractor serves one archive, since the sets below remember earlier entries and later
    // ones are judged against them. The names in the sets are relative to the top folder, without
    // its name.
    const libarchive::Functions &f;
    int target;
    const std::string &targetPath;
    const Limits &limits;
    const Progress &progress;
    ExtractReport &report;
    // The empty string stands for the top folder's own entry.
    std::unordered_set<std::string> made;  // names that entries made (explicitly)
    std::unordered_set<std::string> links; // names of link entries, made or dropped
    // Folders that openParent had to make because an item inside came before them or they have no
    // entry. makeFolder accepts these as already there.
    std::unordered_set<std::string> implicitFolders;
    // The last parent opened. Archives tend to list a folder's items together, so most lookups can
    // skip the walk.
    std::string cachedParent;
    ScopedDescriptor cachedParentFd;
    // Stays at the maximum when the file system cannot be asked, which in effect turns the space
    // check off.
    uint64_t freeBytes = UINT64_MAX;
    uint64_t lastReportBytes = 0, lastReportEntries = 0;

    // The folder below the target named by the first `count` components, made (0700) where
    // missing; -1 with `error` set when a component is not a folder (a link included).
    int openParent(const std::vector<std::string> &components, size_t count, const std::string &name,
                   ErrorRef *error) {
        // The returned descriptor belongs to the cache: callers must not close it, and it holds
        // only until the next call for another folder.
        const std::string key = joined(components, count);
        if (key == cachedParent && cachedParentFd.valid()) return cachedParentFd.get();
        // The walk starts from a duplicate because `fd` is replaced at each step, while `target`
        // belongs to the caller and must stay open.
        ScopedDescriptor fd(::fcntl(target, F_DUPFD_CLOEXEC, 0));
        if (!fd.valid()) return posixFailure(error, errno, "cannot open", targetPath), -1;
        std::string sofar;
        for (size_t i = 0; i < count; ++i) {
            sofar += (i ? "/" : "") + components[i];
            // The path is walked one component at a time because O_NOFOLLOW guards only the last
            // component of a path; opening "a/b/c" in one call would follow a link at "a". O_PATH
            // is enough for a base of further *at calls.
            int next =
                ::openat(fd.get(), components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                // EEXIST means that something appeared after the failed open. The second open
                // below then decides whether it is a folder.
                if (::mkdirat(fd.get(), components[i].c_str(), 0700) != 0 && errno != EEXIST)
                    return posixFailure(error, errno, "cannot make the folder", targetPath + "/" + sofar), -1;
                implicitFolders.insert(sofar);
                next =
                    ::openat(fd.get(), components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) {
                if (errno == ELOOP || errno == ENOTDIR)
                    return refuse(error, name, "\"" + sofar + "\" on its way is not a folder"), -1;
                return posixFailure(error, errno, "cannot open", targetPath + "/" + sofar), -1;
            }
            fd = ScopedDescriptor(next);
        }
        // Reached only after every component opened, so a failed walk leaves the earlier cached
        // parent in place.
        cachedParent = key;
        cachedParentFd = std::move(fd);
        return cachedParentFd.get();
    }

    bool readArchiveFailure(struct archive *a, ErrorRef *error) {
        return storeError(error,
                          HostError::withDescription(kPOSIXErrorDomain, kInvalidInput,
                                                     "cannot read the archive: " + archiveReason(f, a)));
    }

    // `size` must not be negative, which makeFile has checked; the casts to unsigned rely on it.
    bool writeContents(struct archive *a, int fd, const std::string &name, const std::string &path,
                       int64_t size, ErrorRef *error) {
        const void *block;
        size_t length;
        la_int64_t offset;
        uint64_t written = 0;
        for (;;) {
            int r = f.readDataBlock(a, &block, &length, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return readArchiveFailure(a, error);
            // Checked before writing, so no block can make the file longer than the size that the
            // limits were checked against. With size 10, a block at offset 8 of length 3 ends at
            // 11 and is refused.
            if (offset < 0 || uint64_t(offset) + length > uint64_t(size))
                return refuse(error, name, "its contents run past its size");
            const char *p = static_cast<const char *>(block);
            size_t left = length;
            off_t at = offset;
            while (left > 0) {
                // Blocks carry offsets because sparse entries leave out their holes. pwrite puts
                // each block in its place, and the loop continues after a short write.
                ssize_t n = ::pwrite(fd, p, left, at);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return posixFailure(error, errno, "cannot write", path);
                }
                p += n;
                left -= size_t(n);
                at += n;
            }
            written += length;
            report.bytes += length;
            if (progress && (report.bytes - lastReportBytes >= kProgressBytes)) {
                lastReportBytes = report.bytes;
                progress(report.bytes, report.entries);
            }
        }
        // Fewer bytes than the size mean holes. If the last hole is at the end, the file is still
        // too short: with size 10 and one block of 4 bytes at offset 0, this extends it from 4 to
        // 10 with zeros.
        if (written < uint64_t(size) && ::ftruncate(fd, size) != 0)
            return posixFailure(error, errno, "cannot write", path);
        return true;
    }

    // Checks the entry's name and kind; `components` receives its path below the top folder.
    bool checkEntry(struct archive_entry *e, const std::string &name, std::vector<std::string> &components,
                    ErrorRef *error) {
        if (name.empty()) return refuse(error, name, "it has no name");
        // Counts before comparing, so exactly maxEntries entries pass and the next one is refused.
        if (++report.entries > limits.maxEntries)
            return refuse(error, name, "the archive has too many entries");
        if (name.size() > limits.maxPathLength) return refuse(error, name, "its name is too long");
        if (name[0] == '/') return refuse(error, name, "its name is absolute");
        if (!splitName(name, components)) return refuse(error, name, "its name holds \"..\"");
        if (components.empty()) return refuse(error, name, "it names no item");
        // The first entry fixes the top folder's name for the whole archive: after "top/a", an
        // entry "other/b" is refused.
        if (report.topName.empty())
            report.topName = components[0];
        else if (components[0] != report.topName)
            return refuse(error, name, "it lies outside the top folder \"" + report.topName + "\"");
        // From here on the path is relative to the target, which takes the place of the top
        // folder. "top/a/b" has depth 2, and "top" itself has no components left.
        components.erase(components.begin());
        if (components.size() > limits.maxDepth) return refuse(error, name, "it lies too deep");
        for (const auto &c : components)
            if (c.size() > NAME_MAX) return refuse(error, name, "a component of its name is too long");
        // Asked before the type, since a hard link entry can carry the type of a regular file.
        if (f.entryHardlink(e)) return refuse(error, name, "hard links are not imported");
        const mode_t type = f.entryFiletype(e);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return refuse(error, name, "only files, folders and symbolic links are imported");
        // Tests each proper ancestor against the link entries seen so far: for a/b/c these are "a"
        // and "a/b". The last component is left to the `made` check in entry.
        std::string prefix;
        for (size_t i = 0; i + 1 < components.size(); ++i) {
            if (i) prefix += '/';
            prefix += components[i];
            if (links.count(prefix))
                return refuse(error, name, "it lies beneath the link \"" + prefix + "\"");
        }
        return true;
    }

    bool makeFile(struct archive *a, struct archive_entry *e, const std::string &name,
                  const std::vector<std::string> &components, const std::string &path, ErrorRef *error) {
        // All size checks come before openParent, so an entry that is too large creates neither a
        // file nor parent folders.
        if (!f.entrySizeIsSet(e)) return refuse(error, name, "it has no size");
        const int64_t size = f.entrySize(e);
        if (size < 0 || uint64_t(size) > limits.maxEntrySize) return refuse(error, name, "it is too large");
        // Compares with what is left of the total instead of adding, so nothing can overflow; the
        // min keeps the subtraction from wrapping below zero. With a total of 100 and 70 bytes
        // written, 30 are left and a size of 40 is refused.
        if (uint64_t(size) > limits.maxTotalBytes - std::min(limits.maxTotalBytes, report.bytes))
            return refuse(error, name, "the archive's contents are too large");
        if (uint64_t(size) > freeBytes)
            return posixFailure(error, ENOSPC, "no space for the archive's contents", path);
        // The free space was asked once at the start, so each file's declared size is taken off
        // here to keep later checks meaningful.
        freeBytes -= uint64_t(size);
        int parent = openParent(components, components.size() - 1, name, error);
        if (parent < 0) return false;
        // O_EXCL makes sure that the file is new: nothing already there is opened or overwritten,
        // and a link in that place is not followed.
        ScopedDescriptor fd(::openat(parent, components.back().c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            if (errno == EEXIST) return refuse(error, name, "an earlier entry has the same name");
            return posixFailure(error, errno, "cannot make", path);
        }
        if (!writeContents(a, fd.get(), name, path, size, error)) return false;
        // Keeps the permission bits but drops set-user-ID, set-group-ID and sticky, and always
        // lets the owner read and write: 04555 becomes 0755. fchmod is used because the umask
        // would trim a mode given to openat.
        if (::fchmod(fd.get(), (f.entryPerm(e) & 0777) | 0600) != 0)
            return posixFailure(error, errno, "cannot set the mode of", path);
        // Set after the contents, since each write would move the modification time again. The
        // access time is left alone.
        struct timespec times[2] = {{0, UTIME_OMIT}, {f.entryMtime(e), f.entryMtimeNsec(e)}};
        // futimens would reject nanoseconds outside this range or read them as one of its special
        // values, so the fraction is dropped and the seconds are kept.
        if (times[1].tv_nsec < 0 || times[1].tv_nsec > 999999999) times[1].tv_nsec = 0;
        ::futimens(fd.get(), times); // best effort
        return true;
    }

    bool makeFolder(struct archive_entry *e, const std::string &name,
                    const std::vector<std::string> &components, const std::string &relative,
                    const std::string &path, ErrorRef *error) {
        int parent = openParent(components, components.size() - 1, name, error);
        if (parent < 0) return false;
        const char *last = components.back().c_str();
        // With "top/a/b.txt" ahead of "top/a", openParent has already made "a", so mkdirat reports
        // EEXIST and the entry only sets the mode. A folder that is there for another reason is
        // refused, for example when the file system treats two differently spelled names as one.
        if (::mkdirat(parent, last, 0700) != 0) {
            if (errno != EEXIST) return posixFailure(error, errno, "cannot make the folder", path);
            if (!implicitFolders.count(relative))
                return refuse(error, name, "an earlier entry has the same name");
        }
        // Opened for reading because fchmod does not work on an O_PATH descriptor. The owner keeps
        // full access, so that later entries can still be made inside.
        ScopedDescriptor fd(::openat(parent, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || ::fchmod(fd.get(), (f.entryPerm(e) & 0777) | 0700) != 0)
            return posixFailure(error, errno, "cannot set the mode of", path);
        return true;
    }

    bool makeLink(struct archive_entry *e, const std::string &name,
                  const std::vector<std::string> &components, const std::string &relative,
                  const std::string &path, ErrorRef *error) {
        // Recorded before the target is judged, so entries beneath a dropped link are refused too;
        // otherwise openParent would make a real folder in the link's place.
        links.insert(relative);
        const char *rawTarget = f.entrySymlink(e);
        const std::string linkTarget = rawTarget ? rawTarget : "";
        const std::vector<std::string> folder(components.begin(), components.end() - 1);
        if (!staysInside(folder, linkTarget)) {
            // A dropped link is not an error: extraction goes on, and the caller finds the name
            // and the target in the report.
            report.droppedLinks.emplace_back(relative, linkTarget);
            return true;
        }
        int parent = openParent(components, components.size() - 1, name, error);
        if (parent < 0) return false;
        if (::symlinkat(linkTarget.c_str(), parent, components.back().c_str()) != 0) {
            if (errno == EEXIST) return refuse(error, name, "an earlier entry has the same name");
            return posixFailure(error, errno, "cannot make the link", path);
        }
        return true;
    }

    // Handles one header: checks it, claims its name in `made`, then makes the item. Contents are
    // read from the archive inside makeFile, so this must finish before the next header is read.
    bool entry(struct archive *a, struct archive_entry *e, ErrorRef *error) {
        const char *rawName = f.entryPathname(e);
        const std::string name = rawName ? rawName : "";
        std::vector<std::string> components;
        if (!checkEntry(e, name, components, error)) return false;
        const mode_t type = f.entryFiletype(e);
        if (components.empty()) { // the top folder itself
            if (type != AE_IFDIR) return refuse(error, name, "the top folder is not a folder");
            if (!made.insert("").second) return refuse(error, name, "an earlier entry has the same name");
            // The target folder already exists, so the top folder's entry only sets its mode. An
            // archive without such an entry leaves the mode as it was.
            if (::fchmod(target, (f.entryPerm(e) & 0777) | 0700) != 0)
                return posixFailure(error, errno, "cannot set the mode of", targetPath);
            return true;
        }
        const std::string relative = joined(components, components.size());
        // The name is compared after splitName has tidied it, so "top/a" and "top/./a" are
        // duplicates. Dropped links claim their names as well.
        if (!made.insert(relative).second) return refuse(error, name, "an earlier entry has the same name");
        const std::string path = targetPath + "/" + relative;
        bool ok = type == AE_IFREG   ? makeFile(a, e, name, components, path, error)
                  : type == AE_IFDIR ? makeFolder(e, name, components, relative, path, error)
                                     : makeLink(e, name, components, relative, path, error);
        // Covers archives of many small items; writeContents reports by bytes. Each keeps its own
        // last mark.
        if (ok && progress && report.entries - lastReportEntries >= kProgressEntries) {
            lastReportEntries = report.entries;
            progress(report.bytes, report.entries);
        }
        return ok;
    }
};

} // namespace

bool writeTree(int folder, const std::string &folderPath, const std::string &topName, int outFd,
               const Progress &progress, WriteStats *stats, ErrorRef *error) {
    const libarchive::Functions *f = libarchive::functions();
    if (!f) return unavailable(error);
    struct stat st;
    if (::fstat(folder, &st) != 0) return posixFailure(error, errno, "cannot examine", folderPath);
    if (!S_ISDIR(st.st_mode)) return posixFailure(error, ENOTDIR, "cannot archive", folderPath);
    ScopedDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return posixFailure(error, errno, "cannot open", folderPath);

    struct archive *a = f->writeNew();
    struct archive_entry *entry = f->entryNew();
    if (!a || !entry) {
        // Either allocation may have failed alone, so whichever succeeded is released.
        if (a) f->writeFree(a);
        if (entry) f->entryFree(entry);
        return posixFailure(error, ENOMEM, "cannot write the archive", folderPath);
    }
    Writer writer{*f, a, entry, progress, {}};
    // Format, filter and block size have to be set before the archive is opened for writing.
    bool ok = f->writeSetFormatPaxRestricted(a) == ARCHIVE_OK && f->writeAddFilterZstd(a) == ARCHIVE_OK &&
              f->writeSetBytesPerBlock(a, 1 << 16) == ARCHIVE_OK;
    if (ok) {
        // Compression on worker threads where this libarchive and libzstd offer it; else one.
        f->writeSetFilterOption(a, "zstd", "threads", "2");
        ok = f->writeOpenFd(a, outFd) == ARCHIVE_OK;
    }
    // The reason is read from the archive, so this must come before writeFree.
    if (!ok) writer.fail(error);
    if (ok) ok = writer.addFolder(listing.get(), topName, folderPath, st, error);
    // Closing writes out what libarchive and the compressor still hold, so a full disk may show
    // only here. Even a warning counts as failure at this point.
    if (ok && f->writeClose(a) != ARCHIVE_OK) ok = writer.fail(error);
    f->writeFree(a);
    f->entryFree(entry);
    // Filled after a failure too, with the counts reached so far.
    if (stats) *stats = writer.stats;
    return ok;
}

bool extractTree(int inFd, int target, const std::string &targetPath, const Limits &limits,
                 const Progress &progress, ExtractReport *report, ErrorRef *error) {
    const libarchive::Functions *f = libarchive::functions();
    if (!f) return unavailable(error);
    ExtractReport local;
    ExtractReport &out = report ? *report : local;
    // Clears what an earlier run left in the caller's report. After a failure the report shows how
    // far this run got.
    out = {};
    struct archive *a = f->readNew();
    if (!a) return posixFailure(error, ENOMEM, "cannot read the archive", targetPath);
    // The cached parent starts as "\x01" and not as "", because "" is the key of the target
    // itself. The descriptor beside it is still invalid, which also rules out a match.
    Extractor extractor{*f, target, targetPath, limits, progress, out, {}, {}, {}, "\x01", {}};
    struct statvfs vfs;
    // Free blocks times block size: 1000 blocks of 4096 bytes give 4,096,000. f_bavail leaves out
    // the blocks reserved for privileged users.
    if (::fstatvfs(target, &vfs) == 0) extractor.freeBytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    bool ok = true;
    // Only these readers are switched on, so another kind of archive, such as a zip, fails at
    // opening or at the first header.
    f->readSupportFilterZstd(a);
    f->readSupportFormatTar(a);
    if (f->readOpenFd(a, inFd, 1 << 16) != ARCHIVE_OK) ok = extractor.readArchiveFailure(a, error);
    while (ok) {
        struct archive_entry *e = nullptr;
        int r = f->readNextHeader(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            ok = extractor.readArchiveFailure(a, error);
            break;
        }
        ok = extractor.entry(a, e, error);
    }
    // The first entry that passes the early name checks sets topName, so an empty one after a
    // clean end means that the archive held no entries.
    if (ok && out.topName.empty()) ok = refuse(error, "", "the archive is empty");
    f->readFree(a);
    return ok;
}

} // namespace orl::tar
