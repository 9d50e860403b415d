/*
 * Builds summaries of the containers and group containers in a home, and measures folder trees for
 * their sizes. listContainers and listGroupContainers read the folder names under one base, then
 * make one summary for each name; failing to read that folder fails the whole list, while trouble
 * with a single container is kept in its own summary. A container's summary comes from opening it
 * through ORLContainer and copying out its version, migration state and owner. Sizes go from
 * measureTree through measureTreeAt to Measure, whose record of hard-linked files lasts for one
 * measurement.
 */
#include <orl/BundleRequirement.h>
#include <orl/ContainerListing.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerSchema.h>

#include "platform/ScopedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orl {

namespace {

constexpr int64_t kInvalidInput = 100022;

struct Measure {
    TreeSize size;
    // Device and inode of the multiply linked files counted so far, so that a file with two names
    // in the tree adds its bytes once.
    std::set<std::pair<dev_t, ino_t>> multiplyLinked;

    void count(const struct stat &st) {
        // Directories stay out of the duplicate test because their link count can exceed 1 without
        // a second name. For a file with two links the first name inserts its pair and is counted;
        // the second insert reports false and returns before items or bytes change.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !multiplyLinked.emplace(st.st_dev, st.st_ino).second)
            return;
        ++size.items;
        if (!S_ISDIR(st.st_mode)) size.bytes += uint64_t(st.st_size);
        // st_blocks is in units of 512 bytes whatever the file system's own block size: 8 blocks
        // add 4096. Directories add to items and to this sum, but not to bytes.
        size.allocated += uint64_t(st.st_blocks) * 512;
    }

    // Counts what lies below `fd` (a directory opened for reading; this takes it over).
    bool walk(int fd, const std::string &path, ErrorRef *error) {
        // On success the DIR owns `fd`, and closedir closes it on every return. When fdopendir
        // fails `fd` is still ours to close, with errno saved first because close may change it.
        std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd), ::closedir);
        if (!dir) {
            int err = errno;
            ::close(fd);
            return storeError(error, HostError::posix(err, "cannot list", path));
        }
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It is cleared before each call because the loop body may leave it set; the
            // test after the loop reads what the last readdir left.
            errno = 0;
            struct dirent *e = ::readdir(dir.get());
            if (!e) break;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // An entry removed between readdir and fstatat is treated as if it had not been
                // there; another failure ends the whole walk.
                if (errno == ENOENT) continue;
                return storeError(error, HostError::posix(errno, "cannot examine", path + "/" + e->d_name));
            }
            count(st);
            if (S_ISDIR(st.st_mode)) {
                // Opened relative to the directory in hand and without following a link, so an
                // entry replaced by a link after fstatat does not lead the walk out of the tree.
                // The entry has been counted by then; only its contents are left out.
                int sub =
                    ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue; // changed meanwhile
                    return storeError(error, HostError::posix(errno, "cannot open", path + "/" + e->d_name));
                }
                // Each level keeps its DIR open while its subfolders are walked, so the number of
                // open descriptors grows with the depth of the tree.
                if (!walk(sub, path + "/" + e->d_name, error)) return false;
            }
        }
        if (errno != 0) return storeError(error, HostError::posix(errno, "cannot list", path));
        return true;
    }
};

std::string hexPrefix(const std::array<uint8_t, 32> &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // Four bytes give eight digits, the high half of each byte first: 0x0a, 0xbc, 0x01, 0xff
    // become "0abc01ff".
    for (size_t i = 0; i < 4; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string ownerInShort(const ORLContainerACL &acl) {
    if (acl.count() == 0) return "none";
    const auto &first = *acl.begin();
    std::string text;
    if (auto bundle = std::dynamic_pointer_cast<const BundleRequirement>(first)) {
        if (bundle->kind() == BundleRequirement::Kind::SignerKey) {
            // The fingerprint as the readable form shows it: "... signer key SHA256:<hex>".
            const std::string description = bundle->description();
            // 7 is the length of "SHA256:" and 8 the number of digits kept after it.
            const size_t at = description.rfind("SHA256:");
            text = at == std::string::npos ? "key" : description.substr(at, 7 + 8);
        } else {
            text = "ad-hoc:" + hexPrefix(bundle->value());
        }
    } else {
        text = "requirement";
    }
    // Only the first requirement is spelled out: with three in the list the text ends in " +2".
    if (acl.count() > 1) text += " +" + std::to_string(acl.count() - 1);
    return text;
}

MigrationState migrationStateOf(const PlistDictionary &metadata) {
    const PlistValue *value = metadata.find("MigrationState");
    // A missing key reads as finished, while a value of another type or an unfamiliar string is
    // Unknown, so damaged metadata does not pass for a finished migration.
    if (!value) return MigrationState::Finished;
    const std::string *text = value->asString();
    if (!text) return MigrationState::Unknown;
    if (*text == "pending") return MigrationState::Pending;
    if (*text == "skipped") return MigrationState::Skipped;
    return MigrationState::Unknown;
}

// The names of the folders in `path`, sorted; those beginning with "." left out.
std::optional<std::vector<std::string>> folderNames(const std::string &path, ErrorRef *error) {
    std::vector<std::string> names;
    ScopedDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        // A home without this folder has no containers: an empty list, not an error.
        if (errno == ENOENT) return names;
        storeError(error, HostError::posix(errno, "cannot open", path));
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd.release()), ::closedir);
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(dir.get());
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        struct stat st;
        // A symbolic link is left out even when it points to a folder, since the link itself is
        // examined; an entry that cannot be examined is passed over without failing the list.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            names.emplace_back(e->d_name);
    }
    if (errno != 0) {
        storeError(error, HostError::posix(errno, "cannot list", path));
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

const char *migrationStateName(MigrationState state) {
    switch (state) {
    case MigrationState::Finished:
        return "finished";
    case MigrationState::Pending:
        return "pending";
    case MigrationState::Skipped:
        return "skipped";
    default:
        return "unknown";
    }
}

std::optional<TreeSize> measureTreeAt(int folder, const std::string &path, ErrorRef *error) {
    Measure measure;
    // Opening "." gives a second descriptor with its own read position for walk to close, while
    // the caller keeps `folder`. The folder itself is not counted, only what lies below it.
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        storeError(error, HostError::posix(errno, "cannot open", path));
        return std::nullopt;
    }
    if (!measure.walk(fd, path, error)) return std::nullopt;
    return measure.size;
}

std::optional<TreeSize> measureTree(const std::string &path, ErrorRef *error) {
    ScopedDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return TreeSize{};
        if (errno == ENOTDIR || errno == ELOOP) { // a file or a link: itself
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) {
                storeError(error, HostError::posix(errno, "cannot examine", path));
                return std::nullopt;
            }
            Measure measure;
            measure.count(st);
            return measure.size;
        }
        storeError(error, HostError::posix(errno, "cannot open", path));
        return std::nullopt;
    }
    return measureTreeAt(fd.get(), path, error);
}

ContainerSummary summarizeContainer(const std::optional<std::string> &homeDirectory,
                                    const std::string &containerPath, bool withSizes) {
    ContainerSummary summary;
    const size_t slash = containerPath.rfind('/');
    summary.identifier = slash == std::string::npos ? containerPath : containerPath.substr(slash + 1);
    summary.containerPath = containerPath;
    summary.metadataPath = containerPath + "/Container.plist";
    summary.dataPath = containerPath + "/Data";
    ErrorRef error;
    auto container = ORLContainer::containerForAppSigningId(summary.identifier, homeDirectory, &error);
    // Opening maps the name to an identifier first, so a folder called "my app" would open the
    // container "my-app" and describe the wrong one. Comparing the paths catches that.
    if (container && container->containerPath() != containerPath) { // a name that is no identifier
        container.reset();
        error = HostError::withDescription(kPOSIXErrorDomain, kInvalidInput,
                                           "folder name is not a container identifier");
    }
    if (!container) {
        summary.openError = error ? error
                                  : HostError::withDescription(kPOSIXErrorDomain, kInvalidInput,
                                                               "the container cannot be opened");
    } else {
        summary.version = container->version();
        summary.currentVersion = container->schema()->currentVersion();
        summary.hasLatestSchema = container->hasLatestSchema();
        summary.legacy = container->isLegacy();
        summary.migrationState = migrationStateOf(container->metadata());
        summary.requirementCount = container->requirementACL()->count();
        summary.owner = ownerInShort(*container->requirementACL());
    }
    // Sizes are measured even when the container did not open. The second tree is tried only after
    // the first succeeded, so sizeError keeps the first failure.
    if (withSizes) {
        ErrorRef sizeError;
        summary.dataSize = measureTree(summary.dataPath, &sizeError);
        if (summary.dataSize) summary.archiveSize = measureTree(containerPath + "/OldData", &sizeError);
        summary.sizeError = sizeError;
    }
    return summary;
}

std::optional<std::vector<ContainerSummary>> listContainers(const std::optional<std::string> &homeDirectory,
                                                            bool withSizes, ErrorRef *error) {
    // A persona volume wins over the given home here as it does when a container is opened; if the
    // two differed, the path comparison in summarizeContainer would reject the containers.
    const auto base = ORLContainer::currentPersonaOrHomeDirectoryOverride(homeDirectory);
    if (!base || base->empty()) {
        storeError(error, HostError::withDescription(kPOSIXErrorDomain, kInvalidInput, "no home directory"));
        return std::nullopt;
    }
    const std::string folder = *base + "/Library/Containers";
    const std::string prefix = folder + "/";
    auto names = folderNames(folder, error);
    if (!names) return std::nullopt;
    std::vector<ContainerSummary> out;
    out.reserve(names->size());
    for (const auto &name : *names)
        out.push_back(summarizeContainer(homeDirectory, prefix + name, withSizes));
    return out;
}

std::optional<std::vector<GroupContainerSummary>> listGroupContainers(const std::string &homeDirectory,
                                                                      bool withSizes, ErrorRef *error) {
    if (homeDirectory.empty()) {
        storeError(error, HostError::withDescription(kPOSIXErrorDomain, kInvalidInput, "no home directory"));
        return std::nullopt;
    }
    const std::string folder = homeDirectory + "/Library/Group Containers";
    const std::string prefix = folder + "/";
    auto names = folderNames(folder, error);
    if (!names) return std::nullopt;
    std::vector<GroupContainerSummary> out;
    for (const auto &name : *names) {
        GroupContainerSummary summary{name, prefix + name, std::nullopt, nullptr};
        if (withSizes) summary.size = measureTree(summary.path, &summary.sizeError);
        out.push_back(std::move(summary));
    }
    return out;
}

} // namespace orl
