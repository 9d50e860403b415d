#include "actions/Transfer.h"

#include <orl/HostFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "actions/ActionSupport.h"
#include "actions/IsFileNotFoundError.h"
#include "actions/LogError.h"
#include "mutable/Makedir.h"
#include "platform/LogFormat.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>

namespace orl {
namespace {

const char *verb(TransferKind kind) {
    return kind == TransferKind::Move ? "move" : "copy";
}

// Whether the source is a symbolic link whose content begins the destination path: a link that
// already leads to (or above) the destination is not moved onto it.
bool sourceLinkLeadsToDestination(const std::string &source, const std::string &destination, bool *missing) {
    char buffer[1024];
    ssize_t n = readlink(source.c_str(), buffer, sizeof buffer - 1);
    *missing = n < 0 && errno == ENOENT;
    if (n < 1) return false;
    return destination.size() >= static_cast<size_t>(n) && std::memcmp(destination.data(), buffer, n) == 0;
}

// Archives what stands at `destination` (the path as the action names it); `writable` is where
// the item really is. Not-found errors are tolerated and cleared.
bool archiveDestination(ORLMutableContainer &container, HostFileManager &fileManager,
                        const std::string &destination, const std::string &writable, ErrorRef *slot) {
    if (!fileManager.attributesOfItem(writable, nullptr)) return true;
    if (container.backupFile(URL::fileURLWithPath(destination), fileManager, slot)) return true;
    if (!isFileNotFoundError(*slot)) return false;
    slot->reset();
    return true;
}

bool transfer(TransferKind kind, HostFileManager &fileManager, const std::string &source,
              const std::string &dest, ErrorRef *slot) {
    return kind == TransferKind::Move ? fileManager.moveItem(source, dest, slot)
                                      : fileManager.copyItem(source, dest, slot);
}

// The paths the source and destination specifications lead to, both evaluated before either is
// looked at; only the destination is mapped into the container. False with the error in `slot`.
bool evaluateEnds(ORLMutableContainer &container, HostFileManager &fileManager, const std::string &sourceSpec,
                  const std::string &destSpec, std::string *source, std::string *dest, ErrorRef *slot) {
    auto sourceURL = evaluateSpecification(container, sourceSpec, fileManager, false, slot);
    auto destURL = evaluateSpecification(container, destSpec, fileManager, true, slot);
    if (!sourceURL || !destURL) return false;
    *source = sourceURL->path();
    *dest = destURL->path();
    return true;
}

bool isFileExistsError(const ErrorRef &error) {
    if (!error) return false;
    return error->isDomain(kHostErrorDomain, kHostErrorFileWriteFileExists) ||
           error->isDomain(kPOSIXErrorDomain, EEXIST);
}

// The names in the folder `folder` (a descriptor, O_PATH is enough); nullopt when it cannot be
// listed, and the caller then examines every entry.
std::optional<std::unordered_set<std::string>> folderNames(int folder) {
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return std::nullopt;
    }
    std::unordered_set<std::string> names;
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        names.emplace(n);
    }
    const bool failed = errno != 0;
    closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

// Archives what stands at a contents entry's destination, if anything does. Not-found errors
// are tolerated and cleared.
bool archiveEntry(ORLMutableContainer &container, HostFileManager &fileManager, const ItemAt &item,
                  ErrorRef *slot) {
    if (!fileManager.attributesOfItemAt(item, nullptr)) return true;
    if (container.backupFile(URL::fileURLWithPath(item.path), fileManager, slot)) return true;
    if (!isFileNotFoundError(*slot)) return false;
    slot->reset();
    return true;
}

} // namespace

bool transferItem(TransferKind kind, const std::string &sourceSpec, const std::string &destSpec,
                  ORLMutableContainer &container, HostFileManager &fileManager, ErrorRef *error) {
    ErrorRef local;
    ErrorRef *slot = error ? error : &local;

    // 1, 2. Both evaluated before either is looked at; only the destination is mapped.
    std::string source, dest;
    if (!evaluateEnds(container, fileManager, sourceSpec, destSpec, &source, &dest, slot)) return false;

    // 3.
    if (source == dest) {
        logError(fmt::format("ignoring attempt to {} {} to itself", verb(kind), source), error);
        return true;
    }

    // 4.
    if (!makeParentFolder(dest, container, fileManager, slot)) return false;

    // 5. Move only: a source link that already leads to the destination, or no source at all.
    if (kind == TransferKind::Move) {
        bool missing = false;
        if (sourceLinkLeadsToDestination(source, dest, &missing)) {
            log::debug("ORLContainerActionMove: not moving: {} because it is a symlink to {}", source, dest);
            return true;
        }
        if (missing) {
            log::debug(
                "ORLContainerActionMove: not moving: {} because it does not exist; leaving destination {}",
                source, dest);
            return true;
        }
    }

    // 6. What stands at the destination goes to the archive. A move never replaces
    // (RENAME_NOREPLACE): it is tried first, and only a destination that refuses it as already
    // there is looked at, archived, and the move tried once more.
    std::string writable;
    if (!writablePath(container, fileManager, dest, &writable, slot)) return false;
    if (kind == TransferKind::Move) {
        if (fileManager.moveItem(source, writable, slot)) {
            slot->reset();
            return true;
        }
        if (!isFileExistsError(*slot)) {
            if (isFileNotFoundError(*slot)) {
                slot->reset();
                return true;
            }
            logError(fmt::format("failed to {} {} to {}", verb(kind), source, dest), error);
            return true;
        }
        slot->reset();
    }
    if (!archiveDestination(container, fileManager, dest, writable, slot)) return false;

    // 7. The transfer; its failure is logged and tolerated.
    if (!writablePath(container, fileManager, dest, &writable, slot)) return false;
    if (transfer(kind, fileManager, source, writable, slot) || isFileNotFoundError(*slot)) {
        slot->reset();
        return true;
    }
    logError(fmt::format("failed to {} {} to {}", verb(kind), source, dest), error);
    return true;
}

bool transferContents(TransferKind kind, const std::string &sourceSpec, const std::string &destSpec,
                      ORLMutableContainer &container, HostFileManager &fileManager, ErrorRef *error) {
    ErrorRef local;
    ErrorRef *slot = error ? error : &local;

    std::string source, dest;
    if (!evaluateEnds(container, fileManager, sourceSpec, destSpec, &source, &dest, slot)) return false;

    if (source == dest) {
        logError(fmt::format("ignoring attempt to {} {} to itself", verb(kind), source), slot);
        return true;
    }

    auto entries = fileManager.contentsOfDirectory(source, slot);
    if (!entries) {
        if (!isFileNotFoundError(*slot)) return false;
        slot->reset();
        return true;
    }

    if (!makedir(dest, container, fileManager, true, slot)) return false;

    // The two folders are opened once; every entry is then moved or copied between their
    // descriptors, so a folder swapped meanwhile cannot redirect an entry, and no path is walked
    // again for each entry.
    ScopedDescriptor destFolder = openWritableFolder(container, dest, slot);
    if (!destFolder.valid()) return false;
    ScopedDescriptor sourceFolder(open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!sourceFolder.valid()) {
        *slot = HostError::posix(errno, "cannot open the folder", source);
        if (!isFileNotFoundError(*slot)) return false;
        slot->reset();
        return true;
    }

    // For a move, one listing of the destination folder tells which entries may have an item
    // to archive: only those are examined one by one. An item that appears after the listing is
    // still archived: the move never replaces (RENAME_NOREPLACE) and, refused, archives and retries.
    std::optional<std::unordered_set<std::string>> present;
    if (kind == TransferKind::Move) present = folderNames(destFolder.get());

    // The entries' paths (for texts and the file manager's errors) reuse two buffers.
    std::string from = path::appendingComponent(source, "x");
    std::string to = path::appendingComponent(dest, "x");
    from.pop_back();
    to.pop_back();
    const size_t fromBase = from.size(), toBase = to.size();
    for (const std::string &name : *entries) {
        from.resize(fromBase);
        from += name;
        to.resize(toBase);
        to += name;
        const ItemAt fromItem{sourceFolder.get(), name, from};
        const ItemAt toItem{destFolder.get(), name, to};
        // What stands at the entry's destination goes to the archive.
        if (!present || present->count(name)) {
            if (!archiveEntry(container, fileManager, toItem, slot)) return false;
        }
        bool done = kind == TransferKind::Move ? fileManager.moveItemAt(fromItem, toItem, slot)
                                               : fileManager.copyItemAt(fromItem, toItem, slot);
        if (!done && present && isFileExistsError(*slot)) {
            // Something was placed there after the listing: it is archived like the rest.
            slot->reset();
            if (!archiveEntry(container, fileManager, toItem, slot)) return false;
            done = fileManager.moveItemAt(fromItem, toItem, slot);
        }
        if (done || isFileNotFoundError(*slot)) {
            slot->reset();
            continue;
        }
        logError(fmt::format("failed to {} {} to {}", verb(kind), from, to), slot);
    }
    return true;
}

} // namespace orl
