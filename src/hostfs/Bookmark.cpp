// Bookmark data: making it with lstat and name_to_handle_at, resolving it with stat,
// open_by_handle_at and the bounded search of BookmarkSearch.h. Mount ids are looked up in
// /proc/self/mountinfo.
#include <orl/Bookmark.h>
#include <orl/HomeDirectory.h>

#include "hostfs/BookmarkSearch.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

namespace {

// These keys are the stored format: bookmarkDataForPath writes them and decode looks them up, so
// changing one makes bookmarks that were saved earlier unreadable.
constexpr const char *kKindKey = "BookmarkKind";
constexpr const char *kKind = "org.tevik.orl.bookmark";
constexpr const char *kVersionKey = "BookmarkVersion";
constexpr uint64_t kVersion = 1;
constexpr const char *kPathKey = "Path";
constexpr const char *kDeviceKey = "Device";
constexpr const char *kInodeKey = "Inode";
// The item's birth time in nanoseconds since the epoch, where the file system records one: a
// file that got the freed inode number of the document is not the document.
constexpr const char *kBirthTimeKey = "BirthTime";
// Holds a nested dictionary with the three keys below; it is left out when the file system gives
// no handle.
constexpr const char *kHandleKey = "FileHandle";
constexpr const char *kMountIdKey = "MountId";
constexpr const char *kHandleTypeKey = "HandleType";
constexpr const char *kHandleBytesKey = "HandleBytes";
constexpr size_t kMaxHandleBytes = 128; // MAX_HANDLE_SZ

// Stores a corrupt-file error with the given detail; decode returns the result directly as its own
// failure.
bool malformed(ErrorRef *error, const std::string &detail) {
    return storeError(error, HostError::withDescription(kHostErrorDomain, kHostErrorFileReadCorruptFile,
                                                        "bookmark data is malformed: " + detail));
}

// The decoded bookmark. mountId is set exactly when a file handle was recorded, so handleType and
// handleBytes mean something only then. An empty birthTime leaves device and inode to decide
// identity.
struct Recorded {
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::optional<uint64_t> birthTime;
    std::optional<int> mountId;
    int handleType = 0;
    PlistData handleBytes;
};

// Checks the data field by field and copies it into `out`. On failure `out` may be partly filled,
// and the caller must drop it. Keys it does not know are ignored.
bool decode(const PlistData &data, Recorded &out, ErrorRef *error) {
    // Tested before parsing, so oversized data never reaches the property list parser.
    if (data.size() > kBookmarkMaxSize) return malformed(error, "larger than the limit");
    auto value = PropertyList::fromData(data, nullptr);
    if (!value) return malformed(error, "not a property list");
    const PlistDictionary *dict = value->asDictionary();
    if (!dict) return malformed(error, "not a dictionary");
    const PlistValue *kind = dict->find(kKindKey);
    if (!kind || !kind->asString() || *kind->asString() != kKind) return malformed(error, "not a bookmark");
    const PlistValue *version = dict->find(kVersionKey);
    if (!version || !version->isInteger() || version->asUnsigned() != kVersion)
        return malformed(error, "unsupported version");
    const PlistValue *path = dict->find(kPathKey);
    if (!path || !path->asString()) return malformed(error, "no path");
    out.path = *path->asString();
    // PATH_MAX counts the terminating null, hence >=. A null inside the path would end c_str()
    // early, and the system calls would then examine a different path from the one returned.
    if (out.path.empty() || out.path[0] != '/' || out.path.size() >= PATH_MAX ||
        out.path.find('\0') != std::string::npos)
        return malformed(error, "the path is not absolute");
    const PlistValue *device = dict->find(kDeviceKey);
    const PlistValue *inode = dict->find(kInodeKey);
    if (!device || !device->isInteger() || !inode || !inode->isInteger())
        return malformed(error, "no device and inode");
    out.device = *device->asUnsigned();
    out.inode = *inode->asUnsigned();
    if (const PlistValue *birth = dict->find(kBirthTimeKey)) {
        if (!birth->isInteger()) return malformed(error, "the birth time is not an integer");
        out.birthTime = *birth->asUnsigned();
    }

    // The handle may be absent, but one that is present must be complete: a damaged handle rejects
    // the whole bookmark instead of falling back to the path or the search.
    if (const PlistValue *handle = dict->find(kHandleKey)) {
        const PlistDictionary *h = handle->asDictionary();
        if (!h) return malformed(error, "the file handle is not a dictionary");
        const PlistValue *mount = h->find(kMountIdKey);
        const PlistValue *type = h->find(kHandleTypeKey);
        const PlistValue *bytes = h->find(kHandleBytesKey);
        if (!mount || !mount->isInteger() || !type || !type->isInteger() || !bytes || !bytes->asData())
            return malformed(error, "the file handle is incomplete");
        const uint64_t m = *mount->asUnsigned();
        const uint64_t t = *type->asUnsigned();
        // Both values are narrowed to int below, so anything larger would change its meaning.
        if (m > INT_MAX || t > INT_MAX) return malformed(error, "the file handle is out of range");
        // resolveByHandle copies these bytes into a buffer with room for kMaxHandleBytes, and this
        // check is what keeps that copy in bounds.
        if (bytes->asData()->empty() || bytes->asData()->size() > kMaxHandleBytes)
            return malformed(error, "the file handle has the wrong size");
        out.mountId = static_cast<int>(m);
        out.handleType = static_cast<int>(t);
        out.handleBytes = *bytes->asData();
    }
    return true;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string unescapeMountPath(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash with fewer than three characters after it is copied unchanged.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
            // A first digit of at most 3 keeps the value within one byte. "\134" gives 1 * 64 + 3
            // * 8 + 4 = 92, a backslash.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The mount point of the mount with id `mountId`, when it is mounted.
std::optional<std::string> mountPointOf(int mountId) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int id = -1, parent = -1;
        std::string devices, root, mountPoint;
        // Splitting at white space works because the kernel escapes spaces, tabs and newlines in
        // the paths. That is also why the mount point is unescaped only after the split.
        if (!(fields >> id >> parent >> devices >> root >> mountPoint)) continue;
        if (id == mountId) return unescapeMountPath(mountPoint);
    }
    // Also the result when mountinfo cannot be opened, since the loop then reads no line.
    return std::nullopt;
}

// The birth time of the item `path` names beneath `dirfd` (a final link not followed; "" with
// AT_EMPTY_PATH: the descriptor itself), when the file system reports one.
std::optional<uint64_t> birthTimeOf(int dirfd, const char *path, int flags) {
    struct statx stx;
    if (::statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
    // statx can succeed without supplying a birth time; the mask tells whether stx_btime was
    // filled in.
    if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
    // Five seconds and 20 nanoseconds become 5000000020.
    return static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec;
}

bool sameFile(const struct stat &st, const Recorded &r) {
    return static_cast<uint64_t>(st.st_dev) == r.device && static_cast<uint64_t>(st.st_ino) == r.inode;
}

// Device and inode match, and so does the birth time where both the bookmark and the file system
// have one.
bool sameFile(const struct stat &st, const Recorded &r, int dirfd, const char *path, int flags) {
    // Calls the two-argument overload, which spares the statx call when device or inode already
    // differ.
    if (!sameFile(st, r)) return false;
    if (!r.birthTime) return true;
    auto birth = birthTimeOf(dirfd, path, flags);
    return !birth || *birth == *r.birthTime;
}

// The document through its file handle; its current path on success.
std::optional<std::string> resolveByHandle(const Recorded &r) {
    if (!r.mountId) return std::nullopt;
    auto mountPoint = mountPointOf(*r.mountId);
    if (!mountPoint) return std::nullopt;
    // open_by_handle_at refuses an O_PATH descriptor for the mount (EBADF).
    ScopedDescriptor mountFd(::open(mountPoint->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (mountFd.get() < 0) return std::nullopt;

    // struct file_handle ends in a flexible array, so the handle bytes need space behind the
    // header. alignas is needed because a plain byte array could start at an address unsuitable
    // for the struct.
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + kMaxHandleBytes];
    auto *handle = reinterpret_cast<struct file_handle *>(buffer);
    handle->handle_bytes = static_cast<unsigned>(r.handleBytes.size());
    handle->handle_type = r.handleType;
    std::memcpy(handle->f_handle, r.handleBytes.data(), r.handleBytes.size());

    // EPERM without CAP_DAC_READ_SEARCH, ESTALE for a deleted file: both leave it unresolved.
    ScopedDescriptor fd(::open_by_handle_at(mountFd.get(), handle, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    // A mount id can be reused for another mount after an unmount, so a handle that opens is no
    // proof by itself; identity is compared again. A link count of 0 means the file is deleted
    // though still held open, and has no path to return.
    if (::fstat(fd.get(), &st) != 0 || !sameFile(st, r, fd.get(), "", AT_EMPTY_PATH) || st.st_nlink == 0)
        return std::nullopt;

    char target[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    // readlink does not terminate the text, so the string is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0 || target[0] != '/') return std::nullopt;
    std::string path(target, static_cast<size_t>(n));
    // The path must still lead to the same file (a file without a name reads " (deleted)").
    struct stat again;
    if (::lstat(path.c_str(), &again) != 0 || !sameFile(again, r, AT_FDCWD, path.c_str(), 0))
        return std::nullopt;
    return path;
}

} // namespace

// Records the item itself, without following a final link: lstat, birthTimeOf and
// name_to_handle_at with flags 0 all stop at the link. Resolving uses lstat as well, so a
// bookmarked link matches as a link.
std::optional<PlistData> Bookmark::bookmarkDataForPath(const std::string &path, ErrorRef *error) {
    if (path.empty() || path[0] != '/') {
        storeError(error, HostError::posix(EINVAL, "bookmark needs an absolute path", path));
        return std::nullopt;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        storeError(error, HostError::posix(errno, "lstat", path));
        return std::nullopt;
    }
    PlistDictionary dict;
    dict.set(kKindKey, PlistValue(kKind));
    dict.set(kVersionKey, PlistValue(kVersion));
    dict.set(kPathKey, PlistValue(path));
    dict.set(kDeviceKey, PlistValue(static_cast<uint64_t>(st.st_dev)));
    dict.set(kInodeKey, PlistValue(static_cast<uint64_t>(st.st_ino)));
    // Without a birth time the key is omitted, and sameFile then skips that comparison.
    if (auto birth = birthTimeOf(AT_FDCWD, path.c_str(), 0)) dict.set(kBirthTimeKey, PlistValue(*birth));

    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + kMaxHandleBytes];
    auto *handle = reinterpret_cast<struct file_handle *>(buffer);
    // Goes in as the capacity of the buffer and comes back as the size of the handle.
    handle->handle_bytes = kMaxHandleBytes;
    int mountId = -1;
    // A failure here is not an error. The bookmark is then made without a handle and relies on the
    // recorded path and the search.
    if (::name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mountId, 0) == 0 && handle->handle_bytes > 0 &&
        handle->handle_bytes <= kMaxHandleBytes && mountId >= 0) {
        PlistDictionary h;
        h.set(kMountIdKey, PlistValue(static_cast<uint64_t>(mountId)));
        h.set(kHandleTypeKey, PlistValue(static_cast<uint64_t>(static_cast<unsigned>(handle->handle_type))));
        h.set(kHandleBytesKey,
              PlistValue(PlistData(handle->f_handle, handle->f_handle + handle->handle_bytes)));
        dict.set(kHandleKey, PlistValue(std::move(h)));
    }
    return PropertyList::toData(PlistValue(std::move(dict)), PlistFormat::Binary, error);
}

std::optional<URL> Bookmark::resolveBookmarkData(const PlistData &data, uint64_t options, bool *isStale,
                                                 ErrorRef *error) {
    return resolveBookmarkDataInHome(data, options, processHomeDirectory(), {}, isStale, error);
}

// Tries the recorded path, then the file handle, then the search, and returns the first match.
// isStale becomes false for the recorded path and true for the other two, telling the caller to
// make new data; when nothing resolves it is left untouched.
std::optional<URL> Bookmark::resolveBookmarkDataInHome(const PlistData &data, uint64_t,
                                                       const std::string &homeDirectory,
                                                       const BookmarkSearchLimits &limits, bool *isStale,
                                                       ErrorRef *error) {
    Recorded r;
    if (!decode(data, r, error)) return std::nullopt;

    struct stat st;
    // An existing path is not enough. If inode 41 was recorded and another file with inode 57 now
    // has the name, the path is passed over and the original is sought by its handle.
    if (::lstat(r.path.c_str(), &st) == 0 && sameFile(st, r, AT_FDCWD, r.path.c_str(), 0)) {
        if (isStale) *isStale = false;
        return URL::fileURLWithPath(r.path);
    }
    if (auto moved = resolveByHandle(r)) {
        if (isStale) *isStale = true;
        return URL::fileURLWithPath(*moved);
    }
    // Reached when there is no handle, its mount is gone or the process may not open it. The
    // search gets the same identity values that sameFile compares.
    if (auto found =
            bookmark::searchWithinHome({r.path, r.device, r.inode, r.birthTime}, homeDirectory, limits)) {
        if (isStale) *isStale = true;
        return URL::fileURLWithPath(*found);
    }
    // The item may still exist at this point, for example moved to where the search does not look;
    // the recorded path goes into the error so the caller can name the document.
    UserInfo info;
    info[kLocalizedDescriptionKey] = std::string("bookmark does not resolve");
    info[kFilePathErrorKey] = r.path;
    storeError(error, HostError::make(kHostErrorDomain, kHostErrorFileNoSuchFile, std::move(info)));
    return std::nullopt;
}

} // namespace orl
