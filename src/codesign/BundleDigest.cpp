#include "codesign/BundleDigest.h"

#include "codesign/CodeSigningError.h"
#include "codesign/Sha256.h"
#include "platform/LibCrypto.h"
#include "platform/ScopedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orl {

namespace {

constexpr size_t kReadBufferSize = 1u << 20;
constexpr size_t kMinReadBufferSize = 4096;
// getdents64 fills this much per call; a folder of 10,000 entries takes a dozen calls.
constexpr size_t kListingBufferSize = 64u << 10;
// Records are gathered and hashed in pieces of about this size, not one update a record.
constexpr size_t kRecordFlushSize = 16u << 10;

void appendU32(std::string &out, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, sizeof b);
}

// The first eight bytes of a name as a big-endian number, zero-padded: comparing two keys orders
// the names as memcmp does on those bytes (a name holds no NUL, so padding sorts a shorter name
// first).
uint64_t sortKey(const char *name, size_t length) {
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i)
        key = (key << 8) | (i < length ? static_cast<unsigned char>(name[i]) : 0u);
    return key;
}

class Walker {
  public:
    // An entry of a directory as its listing gives it: its name lies in `_names` at `offset`
    // (NUL-terminated, `length` bytes before the NUL).
    struct Entry {
        uint64_t key; // sortKey of the name
        uint32_t offset;
        uint16_t length;
        unsigned char type; // DT_*
    };

    Walker(std::string rootPath, ErrorRef *error, std::vector<CapturedBundleFile> *captures)
        : _rootPath(std::move(rootPath)), _error(error), _captures(captures) {
        _records.append(BundleDigest::kListingHeader);
        if (libcrypto::inProcess()) streamListing();
    }

    // The entries of the directory open as `dirfd`, whose path below the root `_path` holds.
    // `fresh`: `dirfd` is the walk's own descriptor, opened just now, so its listing can be read
    // from it directly; a borrowed one is reopened first.
    bool walk(int dirfd, size_t depth, bool fresh) {
        // The entries and names of this directory are pushed on the walk's shared stacks and
        // popped when it is done, so a walk allocates only while the stacks grow.
        const size_t first = _entryStack.size();
        const size_t namesBase = _names.size();
        if (!readNames(dirfd, fresh)) return false;
        const char *names = _names.data();
        std::sort(_entryStack.begin() + static_cast<std::ptrdiff_t>(first), _entryStack.end(),
                  [names](const Entry &a, const Entry &b) {
                      if (a.key != b.key) return a.key < b.key;
                      // Equal keys: the names share their first eight bytes (a name shorter
                      // than that is then the other one).
                      if (a.length <= 8 || b.length <= 8) return a.length < b.length;
                      const size_t common = std::min(a.length, b.length) - 8u;
                      int order = std::memcmp(names + a.offset + 8, names + b.offset + 8, common);
                      return order != 0 ? order < 0 : a.length < b.length;
                  });
        const size_t end = _entryStack.size();
        const size_t base = _path.size();
        // Only "Contents" holds the signature file.
        const bool inContents = base == kContentsLength && _path == "Contents";
        for (size_t i = first; i < end; ++i) {
            const Entry entry = _entryStack[i];
            const char *name = _names.data() + entry.offset;
            if (inContents && entry.length == kSignatureNameLength &&
                std::memcmp(name, kSignatureName, kSignatureNameLength) == 0)
                continue;
            if (base) _path.push_back('/');
            _path.append(name, entry.length);
            if (++_entries > BundleDigest::kMaxEntries)
                return codeSigningError(
                    _error, kCodeSigningErrorBundleMalformed,
                    fmt::format("bundle has more than {} items", BundleDigest::kMaxEntries), _rootPath);
            if (!visit(dirfd, name, entry.type, depth)) return false;
            _path.resize(base);
        }
        _entryStack.resize(first);
        _names.resize(namesBase);
        return true;
    }

    std::optional<Digest256> finish() {
        std::optional<Digest256> out;
        if (_listingStreams) {
            flushRecords();
            Digest256 digest;
            if (_listing.finish(digest)) out = digest;
        } else {
            out = Sha256::of(_records.data(), _records.size());
        }
        if (!out) cryptoFailed();
        return out;
    }

  private:
    static constexpr size_t kContentsLength = 8; // "Contents"
    static constexpr const char *kSignatureName = "Signature.plist";
    static constexpr size_t kSignatureNameLength = 15;

    // The capture whose path is `relative`, or null.
    CapturedBundleFile *captureAt(const std::string &relative) const {
        if (!_captures) return nullptr;
        for (auto &capture : *_captures)
            if (capture.path == relative) return &capture;
        return nullptr;
    }

    // A capture whose path lies below `relative` (a link or other item standing for a folder on
    // its way) can never be a file.
    void markBelow(const std::string &relative) const {
        if (!_captures) return;
        for (auto &capture : *_captures)
            if (capture.path.size() > relative.size() &&
                capture.path.compare(0, relative.size(), relative) == 0 &&
                capture.path[relative.size()] == '/')
                capture.state = CapturedBundleFile::State::NotAFile;
    }

    bool cryptoFailed() {
        const std::string &why = libcrypto::loadError();
        return codeSigningError(_error, kCodeSigningErrorCryptoUnavailable,
                                why.empty() ? "libcrypto cannot compute SHA-256"
                                            : "libcrypto cannot compute SHA-256: " + why);
    }

    std::string absolute(const std::string &relative) const {
        return relative.empty() ? _rootPath : _rootPath + "/" + relative;
    }

    // The error number comes in as an argument, so building the texts here cannot disturb it.
    bool ioError(const std::string &what, const std::string &relative, int err) {
        return codeSigningError(_error, kCodeSigningErrorIO,
                                fmt::format("{} {}: {}", what, absolute(relative), std::strerror(err)),
                                absolute(relative), err);
    }

    bool changed(const std::string &relative) {
        return codeSigningError(_error, kCodeSigningErrorIO,
                                "bundle item changed while it was read: " + absolute(relative),
                                absolute(relative));
    }

    // Pushes the entries of the directory open as `dirfd` (all but "." and "..") on the stacks.
    bool readNames(int dirfd, bool fresh) {
        ScopedDescriptor own;
        if (!fresh) {
            // A borrowed descriptor's position is its owner's: read a new one of the same folder.
            own = ScopedDescriptor(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!own.valid()) return ioError("cannot read directory", _path, errno);
            dirfd = own.get();
        }
        if (!_listingBuffer) _listingBuffer.reset(new char[kListingBufferSize]);
        for (;;) {
            ssize_t n = ::getdents64(dirfd, _listingBuffer.get(), kListingBufferSize);
            if (n < 0) {
                if (errno == EINTR) continue;
                return ioError("cannot read directory", _path, errno);
            }
            if (n == 0) return true;
            for (ssize_t at = 0; at < n;) {
                const auto *entry = reinterpret_cast<const struct dirent64 *>(_listingBuffer.get() + at);
                at += entry->d_reclen;
                const char *name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                // Every entry on the stacks is an item the walk visits (the signature file aside),
                // so more than that many fail the walk now as they would later; this also keeps
                // the names' offsets within 32 bits.
                if (_entryStack.size() > BundleDigest::kMaxEntries)
                    return codeSigningError(
                        _error, kCodeSigningErrorBundleMalformed,
                        fmt::format("bundle has more than {} items", BundleDigest::kMaxEntries), _rootPath);
                const size_t length = std::strlen(name);
                _entryStack.push_back(Entry{sortKey(name, length), static_cast<uint32_t>(_names.size()),
                                            static_cast<uint16_t>(length), entry->d_type});
                _names.insert(_names.end(), name, name + length + 1);
            }
        }
    }

    // One record of the listing, added to the records not yet hashed.
    void record(const std::string &path, char type, uint32_t mode, const void *content, size_t length) {
        appendU32(_records, static_cast<uint32_t>(path.size()));
        _records.append(path);
        _records.push_back(type);
        appendU32(_records, mode);
        appendU32(_records, static_cast<uint32_t>(length));
        if (length) _records.append(static_cast<const char *>(content), length);
        if (_records.size() >= kRecordFlushSize) flushRecords();
    }

    // The listing is hashed as it is built once libcrypto is the engine (Sha256.h). Until then
    // every record is kept, at most the small-hash budget of them, so that a small bundle's
    // listing can be hashed in one piece, its length known, with libsodium.
    void streamListing() {
        _listing.reset(Sha256::Engine::LibCrypto); // a failure shows when the listing is finished
        _listingStreams = true;
    }

    void flushRecords() {
        if (!_listingStreams) {
            if (_records.size() <= Sha256::kSmallHashBudget && !libcrypto::inProcess()) return;
            streamListing();
        }
        _listing.update(_records.data(), _records.size());
        _records.clear();
    }

    // The entry `name` of the directory open as `dirfd`, whose path below the root `_path` holds;
    // `listedType` is the DT_* type its listing gave. The listing's type says how to open it (a
    // file, a directory, a link); what is opened is examined again, so a listing that is out of
    // date makes the walk fail, never mislead it. An entry of unknown type is examined first.
    // `name` points into `_names`, which a deeper walk may move: it is not used after one.
    bool visit(int dirfd, const char *name, unsigned char listedType, size_t depth) {
        const std::string &relative = _path;
        mode_t type = 0;
        struct stat st {};
        switch (listedType) {
        case DT_DIR:
            type = S_IFDIR;
            break;
        case DT_REG:
            type = S_IFREG;
            break;
        case DT_LNK:
            type = S_IFLNK;
            break;
        default:
            if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return ioError("cannot examine", relative, errno);
            type = st.st_mode & S_IFMT;
            break;
        }
        const struct stat *seen =
            listedType == DT_DIR || listedType == DT_REG || listedType == DT_LNK ? nullptr : &st;
        if (type != S_IFDIR) markBelow(relative);
        if (CapturedBundleFile *capture = captureAt(relative); capture && type != S_IFREG)
            capture->state = CapturedBundleFile::State::NotAFile;
        if (type == S_IFDIR) return visitDirectory(dirfd, name, depth, seen);
        if (type == S_IFREG) return visitFile(dirfd, name, seen);
        if (type == S_IFLNK) return visitLink(dirfd, name);
        return codeSigningError(
            _error, kCodeSigningErrorBundleMalformed,
            "bundle holds an item that is neither a file, a directory nor a symbolic link: " +
                absolute(relative),
            absolute(relative));
    }

    // `seen`, when given, is what examining the entry found: the directory opened must be that one.
    bool visitDirectory(int dirfd, const char *name, size_t depth, const struct stat *seen) {
        const std::string &relative = _path;
        if (depth + 1 > BundleDigest::kMaxDepth)
            return codeSigningError(_error, kCodeSigningErrorBundleMalformed,
                                    fmt::format("bundle directories are nested deeper than {}: {}",
                                                BundleDigest::kMaxDepth, absolute(relative)),
                                    absolute(relative));
        ScopedDescriptor fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR) return changed(relative);
            return ioError("cannot open directory", relative, errno);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return ioError("cannot examine", relative, errno);
        if (seen && (st.st_ino != seen->st_ino || st.st_dev != seen->st_dev)) return changed(relative);
        record(relative, 'd', st.st_mode & 07777, nullptr, 0);
        return walk(fd.get(), depth + 1, true);
    }

    // `seen` as for visitDirectory.
    bool visitFile(int dirfd, const char *name, const struct stat *seen) {
        const std::string &relative = _path;
        // O_NONBLOCK: should the item have been swapped for a FIFO, opening must not hang.
        ScopedDescriptor fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ELOOP) return changed(relative);
            return ioError("cannot open", relative, errno);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return ioError("cannot examine", relative, errno);
        if (!S_ISREG(st.st_mode) || (seen && (st.st_ino != seen->st_ino || st.st_dev != seen->st_dev)))
            return changed(relative);
        // Read-ahead advice only pays for a file that takes more than one read.
        if (static_cast<uint64_t>(st.st_size) >= kReadBufferSize)
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        // A buffer as large as the file (and one byte, so that growth shows), up to the read size;
        // never zeroed: every byte hashed was read into it first.
        const size_t wanted = static_cast<size_t>(
            std::clamp<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, kMinReadBufferSize, kReadBufferSize));
        if (_bufferSize < wanted) {
            _buffer.reset(new uint8_t[wanted]);
            _bufferSize = wanted;
        }
        if (!_file.reset(static_cast<uint64_t>(st.st_size))) return cryptoFailed();
        CapturedBundleFile *capture = captureAt(relative);
        if (capture) {
            capture->bytes.clear();
            if (static_cast<uint64_t>(st.st_size) > capture->limit) {
                capture->state = CapturedBundleFile::State::TooLarge;
                capture = nullptr;
            } else {
                capture->state = CapturedBundleFile::State::File;
                capture->bytes.reserve(static_cast<size_t>(st.st_size));
            }
        }
        uint64_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd.get(), _buffer.get(), _bufferSize);
            if (n < 0) {
                if (errno == EINTR) continue;
                return ioError("cannot read", relative, errno);
            }
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
            // A file that grows while it is read would keep the walk going; its digest would be
            // meaningless anyway.
            if (total > static_cast<uint64_t>(st.st_size)) return changed(relative);
            _file.update(_buffer.get(), static_cast<size_t>(n));
            if (capture) capture->bytes.insert(capture->bytes.end(), _buffer.get(), _buffer.get() + n);
            // A regular file reads short only at its end: the whole file, with room to spare, is
            // all there is (a file that grows after this read is what any later read could miss too).
            if (static_cast<size_t>(n) < _bufferSize && total == static_cast<uint64_t>(st.st_size)) break;
        }
        if (total != static_cast<uint64_t>(st.st_size)) return changed(relative);
        Digest256 hash;
        if (!_file.finish(hash)) return cryptoFailed();
        record(relative, 'f', st.st_mode & 07777, hash.data(), hash.size());
        return true;
    }

    bool visitLink(int dirfd, const char *name) {
        const std::string &relative = _path;
        char target[PATH_MAX + 1];
        ssize_t n = ::readlinkat(dirfd, name, target, sizeof target);
        if (n < 0) {
            if (errno == EINVAL) return changed(relative);
            return ioError("cannot read symbolic link", relative, errno);
        }
        if (static_cast<size_t>(n) >= sizeof target)
            return codeSigningError(_error, kCodeSigningErrorBundleMalformed,
                                    "symbolic link target too long: " + absolute(relative),
                                    absolute(relative));
        record(relative, 'l', 0, target, static_cast<size_t>(n));
        return true;
    }

    std::string _rootPath;
    std::string _path;              // the path below the root of the item the walk is at
    std::string _records;           // listing records not hashed yet
    bool _listingStreams = false;   // whether they are hashed as they come (else all at the end)
    std::vector<Entry> _entryStack; // the listed entries of the directories being walked
    std::vector<char> _names;       // their names
    std::unique_ptr<char[]> _listingBuffer;
    ErrorRef *_error;
    std::vector<CapturedBundleFile> *_captures;
    Sha256 _listing;
    Sha256 _file;
    std::unique_ptr<uint8_t[]> _buffer;
    size_t _bufferSize = 0;
    size_t _entries = 0;
};

} // namespace

std::optional<Digest256> BundleDigest::compute(int rootfd, const std::string &rootPath, ErrorRef *error,
                                               std::vector<CapturedBundleFile> *captures) {
    if (captures)
        for (auto &capture : *captures) {
            capture.state = CapturedBundleFile::State::Absent;
            capture.bytes.clear();
        }
    Walker walker(rootPath, error, captures);
    if (!walker.walk(rootfd, 0, false)) return std::nullopt;
    return walker.finish();
}

std::optional<Digest256> BundleDigest::computeAtPath(const std::string &rootPath, ErrorRef *error) {
    // Without O_NOFOLLOW a link at the root path is followed, unlike links inside the bundle.
    ScopedDescriptor fd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        int err = errno;
        codeSigningError(error, kCodeSigningErrorBundleNotFound,
                         fmt::format("no application bundle at {}: {}", rootPath, std::strerror(err)),
                         rootPath, err);
        return std::nullopt;
    }
    // `fd` owns the descriptor that compute borrows and closes it after the walk has ended.
    return compute(fd.get(), rootPath, error);
}

} // namespace orl
