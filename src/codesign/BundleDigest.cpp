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

void putU32(Sha256 &hash, uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    hash.update(b, sizeof b);
}

void putField(Sha256 &hash, const void *bytes, size_t length) {
    putU32(hash, static_cast<uint32_t>(length));
    hash.update(bytes, length);
}

class Walker {
  public:
    Walker(std::string rootPath, ErrorRef *error) : _rootPath(std::move(rootPath)), _error(error) {
        _listing.update(BundleDigest::kListingHeader, std::strlen(BundleDigest::kListingHeader));
    }

    bool walk(int dirfd, const std::string &relative, size_t depth) {
        std::vector<std::string> names;
        if (!readNames(dirfd, relative, &names)) return false;
        std::sort(names.begin(), names.end()); // std::string compares bytes as unsigned char
        for (const auto &name : names) {
            std::string child = relative.empty() ? name : relative;
            if (!relative.empty()) child.append("/").append(name);
            if (child == BundleDigest::kSignaturePath) continue;
            if (++_entries > BundleDigest::kMaxEntries)
                return codeSigningError(
                    _error, kCodeSigningErrorBundleMalformed,
                    fmt::format("bundle has more than {} items", BundleDigest::kMaxEntries), _rootPath);
            if (!visit(dirfd, name, child, depth)) return false;
        }
        return true;
    }

    std::optional<Digest256> finish() {
        Digest256 out;
        if (!_listing.finish(out)) {
            cryptoFailed();
            return std::nullopt;
        }
        return out;
    }

  private:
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

    bool readNames(int dirfd, const std::string &relative, std::vector<std::string> *names) {
        // fdopendir takes the descriptor, so give it a duplicate positioned at the start.
        int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dup < 0) return ioError("cannot read directory", relative, errno);
        DIR *dir = ::fdopendir(dup);
        if (!dir) {
            int err = errno;
            ::close(dup);
            return ioError("cannot read directory", relative, err);
        }
        errno = 0;
        while (struct dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                if (names->size() >= BundleDigest::kMaxEntries) {
                    ::closedir(dir);
                    return codeSigningError(
                        _error, kCodeSigningErrorBundleMalformed,
                        fmt::format("bundle has more than {} items", BundleDigest::kMaxEntries), _rootPath);
                }
                names->emplace_back(entry->d_name);
            }
            errno = 0;
        }
        int err = errno;
        ::closedir(dir);
        if (err != 0) return ioError("cannot read directory", relative, err);
        return true;
    }

    void record(const std::string &path, char type, uint32_t mode, const void *content, size_t length) {
        putField(_listing, path.data(), path.size());
        uint8_t t = static_cast<uint8_t>(type);
        _listing.update(&t, 1);
        putU32(_listing, mode);
        putField(_listing, content, length);
    }

    bool visit(int dirfd, const std::string &name, const std::string &relative, size_t depth) {
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return ioError("cannot examine", relative, errno);
        if (S_ISDIR(st.st_mode)) return visitDirectory(dirfd, name, relative, depth, st);
        if (S_ISREG(st.st_mode)) return visitFile(dirfd, name, relative, st);
        if (S_ISLNK(st.st_mode)) return visitLink(dirfd, name, relative);
        return codeSigningError(
            _error, kCodeSigningErrorBundleMalformed,
            "bundle holds an item that is neither a file, a directory nor a symbolic link: " +
                absolute(relative),
            absolute(relative));
    }

    bool visitDirectory(int dirfd, const std::string &name, const std::string &relative, size_t depth,
                        const struct stat &seen) {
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
        if (st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) return changed(relative);
        record(relative, 'd', st.st_mode & 07777, nullptr, 0);
        return walk(fd.get(), relative, depth + 1);
    }

    bool visitFile(int dirfd, const std::string &name, const std::string &relative, const struct stat &seen) {
        // O_NONBLOCK: should the item have been swapped for a FIFO, opening must not hang.
        ScopedDescriptor fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ELOOP) return changed(relative);
            return ioError("cannot open", relative, errno);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return ioError("cannot examine", relative, errno);
        if (!S_ISREG(st.st_mode) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev)
            return changed(relative);
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        // A buffer as large as the file (and one byte, so that growth shows), up to the read size;
        // never zeroed: every byte hashed was read into it first.
        const size_t wanted = static_cast<size_t>(
            std::clamp<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, kMinReadBufferSize, kReadBufferSize));
        if (_bufferSize < wanted) {
            _buffer.reset(new uint8_t[wanted]);
            _bufferSize = wanted;
        }
        if (!_file.reset()) return cryptoFailed();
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
        }
        if (total != static_cast<uint64_t>(st.st_size)) return changed(relative);
        Digest256 hash;
        if (!_file.finish(hash)) return cryptoFailed();
        record(relative, 'f', st.st_mode & 07777, hash.data(), hash.size());
        return true;
    }

    bool visitLink(int dirfd, const std::string &name, const std::string &relative) {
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
    ErrorRef *_error;
    Sha256 _listing;
    Sha256 _file;
    std::unique_ptr<uint8_t[]> _buffer;
    size_t _bufferSize = 0;
    size_t _entries = 0;
};

} // namespace

std::optional<Digest256> BundleDigest::compute(int rootfd, const std::string &rootPath, ErrorRef *error) {
    Walker walker(rootPath, error);
    if (!walker.walk(rootfd, {}, 0)) return std::nullopt;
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
