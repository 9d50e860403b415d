// Import of a container archive (ContainerSnapshots.h): extraction into a hidden new folder,
// checks, then one rename (or exchange) into place.
#include <orl/ContainerSnapshots.h>
#include <orl/HostFileManager.h>
#include <orl/ORLContainer.h>

#include "hostfs/TarArchive.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

namespace {

FileAttributes ownerOnlyFolder() {
    FileAttributes attributes;
    attributes.posixPermissions = 0700;
    return attributes;
}

constexpr int64_t kInvalidInput = 100022;

// Appends 64 random bits as 16 hex digits to `prefix`: ".orl-import-" is 12 characters, so the
// name has 28 and fits `text` with room to spare. The prefix must begin with a dot, since
// validIdentifier() refuses such names and no imported container can then claim one.
std::string hiddenName(const char *prefix) {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value) value = uint64_t(::getpid()) * 2654435761u;
    char text[80];
    std::snprintf(text, sizeof text, "%s%016llx", prefix, static_cast<unsigned long long>(value));
    return text;
}

bool invalid(ErrorRef *error, const std::string &description) {
    return storeError(error, HostError::withDescription(kPOSIXErrorDomain, kInvalidInput, description));
}

// The identifier becomes a folder name below Library/Containers, so it must already be in the form
// that containerIdentifierForAppSigningId() gives back; one that the mapping would change is
// refused, not silently corrected. The dot test keeps out ".", ".." and the hidden working names.
bool validIdentifier(const std::string &identifier) {
    return !identifier.empty() && identifier[0] != '.' && identifier.size() <= 255 &&
           ORLContainer::containerIdentifierForAppSigningId(identifier) == identifier;
}

// Why the folder open as `folder` is not a container; empty when it is one.
std::string notAContainer(int folder) {
    // The lookups don't follow links, so a symbolic link named "Data" fails the S_ISDIR test even
    // when it points to a folder. Either of the two files below is enough beside "Data".
    struct stat st;
    if (::fstatat(folder, "Data", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return "it holds no \"Data\" folder";
    if (::fstatat(folder, "Container.plist", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return "";
    if (::fstatat(folder, "Identity", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return "";
    return "it holds no \"Container.plist\"";
}

} // namespace

// Checks of the options and of the input come before anything is made on disk. Once the hidden
// folder exists, each failing return has to call discard() first, or the partly extracted tree
// stays in the containers folder.
std::optional<ImportResult> importContainer(const std::string &archivePath,
                                            const std::optional<std::string> &homeDirectory,
                                            const ImportOptions &options, ErrorRef *error) {
    const auto base = ORLContainer::currentPersonaOrHomeDirectoryOverride(homeDirectory);
    if (!base || base->empty()) {
        invalid(error, "no home directory");
        return std::nullopt;
    }
    // Checked here to fail before a long extraction. Without this option the name comes from the
    // archive and is known only after extraction, hence the second check further down.
    if (options.identifier && !validIdentifier(*options.identifier)) {
        invalid(error, "invalid container identifier \"" + *options.identifier + "\"");
        return std::nullopt;
    }
    // An existing container is replaced only after it was saved as a snapshot, so the store is
    // demanded up front and `options.snapshots` can be used later without a null test.
    if (options.replace && !options.snapshots) {
        invalid(error, "replacing a container needs a snapshot store");
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer. Once
    // fstat() has shown a regular file, the flag is cleared again for plain blocking reads.
    ScopedDescriptor input(::open(archivePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!input.valid() || ::fstat(input.get(), &st) != 0) {
        storeError(error, HostError::posix(errno, "cannot open", archivePath));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        invalid(error, "not a container archive: \"" + archivePath + "\" is not a regular file");
        return std::nullopt;
    }
    ::fcntl(input.get(), F_SETFL, 0);

    const std::string containers = *base + "/Library/Containers";
    auto fileManager = HostFileManager::defaultManager();
    if (!fileManager->createDirectory(containers, true, ownerOnlyFolder(), error)) return std::nullopt;
    ScopedDescriptor folder(::open(containers.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        storeError(error, HostError::posix(errno, "cannot open", containers));
        return std::nullopt;
    }
    // The hidden folder lies beside the final one so that both are normally on one file system,
    // which the rename into place needs.
    const std::string temporary = hiddenName(".orl-import-");
    const std::string temporaryPath = containers + "/" + temporary;
    int made = -1;
    if (!fileManager->createDirectoryAt({folder.get(), temporary, temporaryPath}, 0700, &made, error))
        return std::nullopt;
    ScopedDescriptor target(made);
    bool done = false;
    // Errors of the cleanup go to `ignored`, so the caller still sees the failure that led here.
    auto discard = [&] {
        if (done) return;
        ErrorRef ignored;
        fileManager->removeItemAt({folder.get(), temporary, temporaryPath}, &ignored);
    };

    tar::Limits limits;
    limits.maxTotalBytes = options.limits.maxTotalBytes;
    limits.maxEntrySize = options.limits.maxEntrySize;
    limits.maxEntries = options.limits.maxEntries;
    tar::ExtractReport report;
    if (!tar::extractTree(input.get(), target.get(), temporaryPath, limits, options.progress, &report,
                          error)) {
        discard();
        return std::nullopt;
    }
    ImportResult result;
    // The top folder's name is not part of the extracted paths, so a given identifier simply takes
    // its place: an archive with top folder "a.b" imported as "c.d" lands in
    // Library/Containers/c.d.
    result.identifier = options.identifier ? *options.identifier : report.topName;
    result.containerPath = containers + "/" + result.identifier;
    result.entries = report.entries;
    result.bytes = report.bytes;
    result.droppedLinks = std::move(report.droppedLinks);
    if (!validIdentifier(result.identifier)) {
        invalid(error, "invalid container identifier \"" + result.identifier + "\"");
        discard();
        return std::nullopt;
    }
    if (auto why = notAContainer(target.get()); !why.empty()) {
        invalid(error, "not a container archive: " + why);
        discard();
        return std::nullopt;
    }
    // Flushes the whole file system holding the target before the rename, so that after a crash
    // the container's name does not stand for contents that were never written.
    if (options.synchronize && ::syncfs(target.get()) != 0) {
        storeError(error, HostError::posix(errno, "cannot synchronize", temporaryPath));
        discard();
        return std::nullopt;
    }

    // The kernel tests for an existing container and renames in one step, so none can appear in
    // between. A plain rename would silently replace an empty folder of that name.
    const char *name = result.identifier.c_str();
    if (::renameat2(folder.get(), temporary.c_str(), folder.get(), name, RENAME_NOREPLACE) == 0) {
        done = true;
        ::fsync(folder.get());
        return result;
    }
    if (errno != EEXIST) {
        storeError(error, HostError::posix(errno, "cannot rename into", result.containerPath));
        discard();
        return std::nullopt;
    }
    if (!options.replace) {
        storeError(error, HostError::withDescription(kPOSIXErrorDomain, EEXIST,
                                                     "a container exists at " + result.containerPath));
        discard();
        return std::nullopt;
    }
    // The old container is saved while still in place; when that fails it stays untouched and only
    // the new tree is discarded.
    result.replaced = options.snapshots->save(result.containerPath, *base, {}, error);
    if (!result.replaced) {
        discard();
        return std::nullopt;
    }
    // One exchange: the new container takes the name, the old one the hidden folder's, then goes.
    if (::renameat2(folder.get(), temporary.c_str(), folder.get(), name, RENAME_EXCHANGE) != 0) {
        storeError(error, HostError::posix(errno, "cannot replace", result.containerPath));
        discard();
        return std::nullopt;
    }
    ::fsync(folder.get());
    // Must run before `done` is set, which turns discard() into a no-op. A failed removal does not
    // fail the import, as the new container is already in place.
    discard(); // removes the old container, now at the hidden name (it is kept as the snapshot)
    done = true;
    return result;
}

} // namespace orl
