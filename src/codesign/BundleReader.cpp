/*
 * Reads the two property lists in a bundle's Contents directory and replaces the signature one.
 * open() holds the bundle root and Contents as descriptors, and later reads and writes name their
 * files relative to the Contents descriptor, so they stay with the same directory even if the
 * bundle path is renamed meanwhile. The path string kept beside them goes into error texts.
 * readPlist() opens, checks and parses for both readers, which choose the error codes and then
 * interpret the value.
 */
#include "codesign/BundleReader.h"

#include <orl/Path.h>

#include "codesign/CodeSigningError.h"
#include "hostfs/AtomicWrite.h"
#include "hostfs/DescriptorIO.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orl {

namespace {

constexpr const char *kBundlePlist = "Bundle.plist";
constexpr const char *kSignaturePlist = "Signature.plist";

// Judges the text alone, component by component, and looks nothing up on disk. An absolute path,
// an empty one or one with an embedded NUL is refused before the components are examined.
bool isSafeRelativePath(const std::string &path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    // The bound is inclusive so that a trailing slash is noticed: "bin/" has size 4, start becomes
    // 4 after "bin", and the empty name behind the slash is still tested. After a last component,
    // start is size + 1 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (!path::isSingleName(std::string_view(path.data() + start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

} // namespace

BundleReader::BundleReader(std::string path, ScopedDescriptor root, ScopedDescriptor contents)
    : _path(std::move(path)), _root(std::move(root)), _contents(std::move(contents)) {}

std::optional<BundleReader> BundleReader::open(const std::string &bundlePath, ErrorRef *error) {
    ScopedDescriptor root(::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        // Copied at once, because building the message below may change errno.
        int err = errno;
        auto code = err == ENOENT || err == ENOTDIR ? kCodeSigningErrorBundleNotFound : kCodeSigningErrorIO;
        codeSigningError(error, code,
                         fmt::format("no application bundle at {}: {}", bundlePath, std::strerror(err)),
                         bundlePath, err);
        return std::nullopt;
    }
    const std::string contentsPath = bundlePath + "/Contents";
    // The bundle path itself may end in a symbolic link, but Contents may not: O_NOFOLLOW makes
    // this open fail for one. Opening relative to root ties Contents to the directory already
    // held.
    ScopedDescriptor contents(
        ::openat(root.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!contents.valid()) {
        int err = errno;
        std::string why = err == ENOENT    ? "the bundle has no Contents directory"
                          : err == ELOOP   ? "Contents is a symbolic link"
                          : err == ENOTDIR ? "Contents is not a directory"
                                           : std::string("cannot open Contents: ") + std::strerror(err);
        // These three errnos describe the shape of the bundle, so they make it malformed; others,
        // such as EACCES, say only that it could not be read.
        auto code = err == ENOENT || err == ELOOP || err == ENOTDIR ? kCodeSigningErrorBundleMalformed
                                                                    : kCodeSigningErrorIO;
        codeSigningError(error, code, fmt::format("invalid application bundle {}: {}", bundlePath, why),
                         contentsPath, err);
        return std::nullopt;
    }
    return BundleReader(bundlePath, std::move(root), std::move(contents));
}

// The caller decides what an absent file means through `missing`, and kCodeSigningErrorUnsigned
// also selects the "not signed" wording. `malformed` covers a link, a non-regular file, an
// oversized file and data that does not parse; system call failures are reported as
// kCodeSigningErrorIO.
std::optional<PlistValue> BundleReader::readPlist(const char *name, CodeSigningErrorCode missing,
                                                  CodeSigningErrorCode malformed, ErrorRef *error) const {
    const std::string filePath = _path + "/Contents/" + name;
    auto fail = [&](CodeSigningErrorCode code, const std::string &why, int err = 0) {
        codeSigningError(error, code, fmt::format("invalid application bundle {}: {}", _path, why), filePath,
                         err);
        return std::nullopt;
    };
    // O_NONBLOCK: a FIFO put in the file's place must not make the open hang.
    ScopedDescriptor fd(::openat(_contents.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        if (err == ENOENT)
            return fail(missing,
                        missing == kCodeSigningErrorUnsigned
                            ? "the bundle is not signed (no Contents/" + std::string(name) + ")"
                            : "Contents/" + std::string(name) + " is missing",
                        err);
        if (err == ELOOP)
            return fail(malformed, "Contents/" + std::string(name) + " is a symbolic link", err);
        return fail(kCodeSigningErrorIO, fmt::format("cannot open Contents/{}: {}", name, std::strerror(err)),
                    err);
    }
    // Type and size are taken from the open descriptor, not from the name again, so they describe
    // the very file read below.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        int err = errno;
        return fail(kCodeSigningErrorIO,
                    fmt::format("cannot examine Contents/{}: {}", name, std::strerror(err)), err);
    }
    if (!S_ISREG(st.st_mode))
        return fail(malformed, "Contents/" + std::string(name) + " is not a regular file");
    // Must come before the buffer is allocated, as the buffer's size follows st_size.
    if (st.st_size > static_cast<off_t>(kMaxPlistSize))
        return fail(malformed, fmt::format("Contents/{} is larger than {} bytes", name, kMaxPlistSize));

    // Read at most one byte more than the cap, so that a file growing meanwhile is still bounded.
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
    size_t total = 0;
    if (int err = readFully(fd.get(), bytes.data(), bytes.size(), &total))
        return fail(kCodeSigningErrorIO, fmt::format("cannot read Contents/{}: {}", name, std::strerror(err)),
                    err);
    // A file of 100 bytes gets a buffer of 101, so a total of 101 shows that it grew after fstat.
    // The extra byte therefore never reaches the parser.
    if (total > static_cast<size_t>(st.st_size))
        return fail(kCodeSigningErrorIO, "Contents/" + std::string(name) + " changed while it was read");
    ErrorRef plistError;
    auto value = PropertyList::fromData(bytes.data(), total, &plistError);
    if (!value) {
        // Reported without fail(), which carries only an errno, so that the parser's own error is
        // attached as the cause.
        codeSigningError(
            error, malformed,
            fmt::format("invalid application bundle {}: Contents/{} is not a valid property list", _path,
                        name),
            filePath, plistError);
        return std::nullopt;
    }
    return value;
}

// Unlike an absent signature, an absent Bundle.plist makes the bundle malformed, hence the same
// code for both cases. A result is returned only when both keys have passed their checks.
std::optional<BundleReader::BundleInfo> BundleReader::readBundleInfo(ErrorRef *error) const {
    auto value =
        readPlist(kBundlePlist, kCodeSigningErrorBundleMalformed, kCodeSigningErrorBundleMalformed, error);
    if (!value) return std::nullopt;
    const std::string filePath = _path + "/Contents/" + kBundlePlist;
    auto fail = [&](const std::string &why) {
        codeSigningError(error, kCodeSigningErrorBundleMalformed,
                         fmt::format("invalid application bundle {}: {}", _path, why), filePath);
        return std::nullopt;
    };
    const PlistDictionary *dict = value->asDictionary();
    if (!dict) return fail("Contents/Bundle.plist is not a dictionary");
    BundleInfo info;
    // The tests below run in order: key present, a string, not empty, no NUL. Each one relies on
    // those before it, since find() and asString() results are dereferenced.
    const PlistValue *identifier = dict->find("BundleIdentifier");
    if (!identifier || !identifier->asString() || identifier->asString()->empty() ||
        identifier->asString()->find('\0') != std::string::npos)
        return fail("\"BundleIdentifier\" is missing or not a non-empty string");
    info.bundleIdentifier = *identifier->asString();
    const PlistValue *executable = dict->find("Executable");
    // Only the form of the path is checked; whether the executable exists is not tested here.
    if (!executable || !executable->asString() || !isSafeRelativePath(*executable->asString()))
        return fail("\"Executable\" is missing or not a path inside the bundle");
    info.executable = *executable->asString();
    return info;
}

// An absent file gives kCodeSigningErrorUnsigned and a damaged one
// kCodeSigningErrorSignatureMalformed, so a caller can tell an unsigned bundle from a broken
// signature.
std::optional<CodeSignature> BundleReader::readSignature(ErrorRef *error) const {
    auto value =
        readPlist(kSignaturePlist, kCodeSigningErrorUnsigned, kCodeSigningErrorSignatureMalformed, error);
    if (!value) return std::nullopt;
    return CodeSignature::fromPlist(*value, _path + "/Contents/" + kSignaturePlist, error);
}

bool BundleReader::writeSignature(const CodeSignature &signature, ErrorRef *error) const {
    const std::string filePath = _path + "/Contents/" + kSignaturePlist;
    ErrorRef plistError;
    // Serializing comes before any file is touched, so a failure here leaves an existing signature
    // as it was.
    auto data = PropertyList::toData(signature.toPlist(), PlistFormat::Binary, &plistError);
    if (!data)
        return codeSigningError(error, kCodeSigningErrorIO, "cannot serialize the signature of " + _path,
                                filePath, plistError);
    const AtomicWriteResult written =
        writeFileAtomicallyAt(_contents.get(), kSignaturePlist, data->data(), data->size(), 0644);
    // The signature is in place once renamed; a folder that cannot be synchronized is not a
    // failure of the signing.
    if (written || written.step == AtomicWriteStep::SyncFolder) return true;
    // Failures at steps other than Rename are worded as write failures; SyncFolder has already
    // returned above.
    const char *what = written.step == AtomicWriteStep::Rename ? "cannot replace" : "cannot write";
    return codeSigningError(error, kCodeSigningErrorIO,
                            fmt::format("{} {}: {}", what, filePath, std::strerror(written.error)), filePath,
                            written.error);
}

} // namespace orl
