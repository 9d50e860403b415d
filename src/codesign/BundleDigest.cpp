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

void appendU32(std::string &out, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, sizeof b);
}

class Walker {
  public:
    // An entry of a directory as its listing gives it.
    struct Entry {
        std::string name;
        unsigned char type; // DT_*
    };

    Walker(std::string rootPath, ErrorRef *error, std::vector<CapturedBundleFile> *captures)
        : _rootPath(std::move(rootPath)), _error(error), _captures(captures) {
        _pendingListing.assign(BundleDigest::kListingHeader);
        if (libcrypto::inProcess()) streamListing();
    }

    // The entries of the directory open as `dirfd`, whose path below the root `_path` holds.
    bool walk(int dirfd, size_t depth) {
        std::vector<Entry> entries;
        if (!readNames(dirfd, &entries)) return false;
        // std::string compares bytes as unsigned char.
        std::sort(entries.begin(), entries.end(),
                  [](const Entry &a, const Entry &b) { return a.name < b.name; });
        const size_t base = _path.size();
        for (const auto &entry : entries) {
            if (base) _path.push_back('/');
            _path.append(entry.name);
            if (_path == BundleDigest::kSignaturePath) {
                _path.resize(base);
                continue;
            }
            if (++_entries > BundleDigest::kMaxEntries)
                return codeSigningError(
                    _error, kCodeSigningErrorBundleMalformed,
                    fmt::format("bundle has more than {} items", BundleDigest::kMaxEntries), _rootPath);
            if (!visit(dirfd, entry, depth)) return false;
            _path.resize(base);
        }
        return true;
    }

    std::optional<Digest256> finish() {
        std::optional<Digest256> out;
        if (_listingStreams) {
            Digest256 digest;
            if (_listing.finish(digest)) out = digest;
        } else {
            out = Sha256::of(_pendingListing.data(), _pendingListing.size());
        }
        if (!out) cryptoFailed();
        return out;
    }

  private:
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

    bool readNames(int dirfd, std::vector<Entry> *entries) {
        // fdopendir takes the descriptor, so give it a duplicate positioned at the start.
        int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dup < 0) return ioError("cannot read directory", _path, errno);
        DIR *dir = ::fdopendir(dup);
        if (!dir) {
            int err = errno;
            ::close(dup);
            return ioError("cannot read directory", _path, err);
        }
        errno = 0;
        while (struct dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                if (entries->size() >= BundleDigest::kMaxEntries) {
                    ::closedir(dir);
                    return codeSigningError(
                        _error, kCodeSigningErrorBundleMalformed,
                        fmt::format("bundle has more than {} items", BundleDigest::kMaxEntries), _rootPath);
                }
                entries->push_back(Entry{entry->d_name, entry->d_type});
            }
            errno = 0;
        }
        int err = errno;
        ::closedir(dir);
        if (err != 0) return ioError("cannot read directory", _path, err);
        return true;
    }

    // The listing is hashed as it is built once libcrypto is the engine (Sha256.h). Until then its
    // records are kept, at most the small-hash budget of them, so that a small bundle's listing can
    // be hashed in one piece, its length known, with libsodium.
    void streamListing() {
        _listing.reset(Sha256::Engine::LibCrypto); // a failure shows when the listing is finished
        _listing.update(_pendingListing.data(), _pendingListing.size());
        _pendingListing.clear();
        _pendingListing.shrink_to_fit();
        _listingStreams = true;
    }

    // One record of the listing, built in one buffer and hashed with one update.
    void record(const std::string &path, char type, uint32_t mode, const void *content, size_t length) {
        std::string &out = _listingStreams ? _record : _pendingListing;
        if (_listingStreams) _record.clear();
        appendU32(out, static_cast<uint32_t>(path.size()));
        out.append(path);
        out.push_back(type);
        appendU32(out, mode);
        appendU32(out, static_cast<uint32_t>(length));
        if (length) out.append(static_cast<const char *>(content), length);
        if (_listingStreams)
            _listing.update(_record.data(), _record.size());
        else if (_pendingListing.size() > Sha256::kSmallHashBudget || libcrypto::inProcess())
            streamListing();
    }

    // The entry `entry` of the directory open as `dirfd`, whose path below the root `_path` holds.
    // The listing's type says how to open it (a file, a directory, a link); what is opened is
    // examined again, so a listing that is out of date makes the walk fail, never mislead it. An
    // entry of unknown type is examined first.
    bool visit(int dirfd, const Entry &entry, size_t depth) {
        const std::string &relative = _path;
        mode_t type = 0;
        struct stat st {};
        switch (entry.type) {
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
            if (::fstatat(dirfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return ioError("cannot examine", relative, errno);
            type = st.st_mode & S_IFMT;
            break;
        }
        const struct stat *seen =
            entry.type == DT_DIR || entry.type == DT_REG || entry.type == DT_LNK ? nullptr : &st;
        if (type != S_IFDIR) markBelow(relative);
        if (CapturedBundleFile *capture = captureAt(relative); capture && type != S_IFREG)
            capture->state = CapturedBundleFile::State::NotAFile;
        if (type == S_IFDIR) return visitDirectory(dirfd, entry.name, depth, seen);
        if (type == S_IFREG) return visitFile(dirfd, entry.name, seen);
        if (type == S_IFLNK) return visitLink(dirfd, entry.name);
        return codeSigningError(
            _error, kCodeSigningErrorBundleMalformed,
            "bundle holds an item that is neither a file, a directory nor a symbolic link: " +
                absolute(relative),
            absolute(relative));
    }

    // `seen`, when given, is what examining the entry found: the directory opened must be that one.
    bool visitDirectory(int dirfd, const std::string &name, size_t depth, const struct stat *seen) {
        const std::string &relative = _path;
        if (depth + 1 > BundleDigest::kMaxDepth)
            return codeSigningError(_error, kCodeSigningErrorBundleMalformed,
                                    fmt::format("bundle directories are nested deeper than {}: {}",
                                                BundleDigest::kMaxDepth, absolute(relative)),
                                    absolute(relative));
        ScopedDescriptor fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR) return changed(relative);
            return ioError("cannot open directory", relative, errno);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return ioError("cannot examine", relative, errno);
        if (seen && (st.st_ino != seen->st_ino || st.st_dev != seen->st_dev)) return changed(relative);
        record(relative, 'd', st.st_mode & 07777, nullptr, 0);
        return walk(fd.get(), depth + 1);
    }

    // `seen` as for visitDirectory.
    bool visitFile(int dirfd, const std::string &name, const struct stat *seen) {
        const std::string &relative = _path;
        // O_NONBLOCK: should the item have been swapped for a FIFO, opening must not hang.
        ScopedDescriptor fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

    bool visitLink(int dirfd, const std::string &name) {
        const std::string &relative = _path;
        char target[PATH_MAX + 1];
        ssize_t n = ::readlinkat(dirfd, name.c_str(), target, sizeof target);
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
    std::string _path;           // the path below the root of the item the walk is at
    std::string _record;         // the listing record being built, once the listing streams
    std::string _pendingListing; // the listing so far, until it streams
    bool _listingStreams = false;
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
    if (!walker.walk(rootfd, 0)) return std::nullopt;
    return walker.finish();
}

std::optional<Digest256> BundleDigest::computeAtPath(const std::string &rootPath, ErrorRef *error) {
    ScopedDescriptor fd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        int err = errno;
        codeSigningError(error, kCodeSigningErrorBundleNotFound,
                         fmt::format("no application bundle at {}: {}", rootPath, std::strerror(err)),
                         rootPath, err);
        return std::nullopt;
    }
    return compute(fd.get(), rootPath, error);
}

} // namespace orl
