#include "actions/Transfer.h"
#include "essentials/ErrorSlot.h"

#include <orl/HostFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "actions/ActionSupport.h"
#include "actions/IsFileNotFoundError.h"
#include "actions/LogError.h"
#include "actions/TransferEnd.h"
#include "fs/ContainerRun.h"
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

// Whether the source (`name` in `folder`, or a path with AT_FDCWD) is a symbolic link whose
// content begins the destination path: a link that already leads to (or above) the destination is
// not moved onto it. `missing` tells whether there is no source at all.
bool sourceLinkLeadsToDestination(int folder, const char *name, const std::string &destination,
                                  bool *missing) {
    char buffer[1024];
    ssize_t n = readlinkat(folder, name, buffer, sizeof buffer - 1);
    *missing = n < 0 && errno == ENOENT;
    if (n < 1) return false;
    return destination.size() >= static_cast<size_t>(n) && std::memcmp(destination.data(), buffer, n) == 0;
}

// A path that is exactly its folder's path, "/" and a single name (no trailing or doubled
// slash, no "." or ".."): the item can be named by that name in a descriptor of the folder.
bool isPlainChild(const std::string &path, const std::string &folder, const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           path == path::appendingComponent(folder, name);
}

// Archives what stands at `destination` (the path as the action names it); `writable` is where
// the item really is. Not-found errors are tolerated and cleared.
bool archiveDestination(ContainerRun &run, const std::string &destination, const std::string &writable,
                        ErrorRef *slot) {
    if (!run.fileManager().attributesOfItem(writable, nullptr)) return true;
    if (run.container().backupFile(URL::fileURLWithPath(destination), run.fileManager(), slot)) return true;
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
bool evaluateEnds(ContainerRun &run, const std::string &sourceSpec, const std::string &destSpec,
                  std::string *source, std::string *dest, ErrorRef *slot) {
    auto sourceURL = evaluateSpecification(run, sourceSpec, Rebase::Never, slot);
    auto destURL = evaluateSpecification(run, destSpec, Rebase::IntoContainer, slot);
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
bool archiveEntry(ContainerRun &run, const ItemAt &item, ErrorRef *slot) {
    if (!run.fileManager().attributesOfItemAt(item, nullptr)) return true;
    if (run.container().backupFile(URL::fileURLWithPath(item.path), run.fileManager(), slot)) return true;
    if (!isFileNotFoundError(*slot)) return false;
    slot->reset();
    return true;
}

// Archives what stands at the destination, then moves or copies the source there; a failed
// transfer is logged and tolerated.
bool archiveAndTransfer(TransferKind kind, ContainerRun &run, const std::string &source,
                        const std::string &dest, ErrorRef *slot, ErrorRef *error) {
    std::string writable;
    if (!writablePath(run, dest, &writable, slot)) return false;
    if (!archiveDestination(run, dest, writable, slot)) return false;
    if (!writablePath(run, dest, &writable, slot)) return false;
    if (transfer(kind, run.fileManager(), source, writable, slot) || isFileNotFoundError(*slot)) {
        slot->reset();
        return true;
    }
    logError(fmt::format("failed to {} {} to {}", verb(kind), source, dest), error);
    return true;
}

// How a move attempt ended, when not refused as already there: done, a source that vanished
// meanwhile (tolerated), or another failure (logged and tolerated). Nullopt, the error cleared,
// when something stands at the destination.
std::optional<bool> moveOutcome(bool moved, const std::string &source, const std::string &dest,
                                ErrorRef *slot, ErrorRef *error) {
    if (moved || isFileNotFoundError(*slot)) {
        slot->reset();
        return true;
    }
    if (isFileExistsError(*slot)) {
        slot->reset();
        return std::nullopt;
    }
    logError(fmt::format("failed to move {} to {}", source, dest), error);
    return true;
}

// Move only: a source link that already leads to the destination, or no source at all, ends
// the action (true). `folder` and `name` name the source (AT_FDCWD and its path, or its folder's
// descriptor and its name).
bool moveEndsAtSource(int folder, const char *name, const std::string &source, const std::string &dest) {
    bool missing = false;
    if (sourceLinkLeadsToDestination(folder, name, dest, &missing)) {
        log::debug("ORLContainerActionMove: not moving: {} because it is a symlink to {}", source, dest);
        return true;
    }
    if (missing) {
        log::debug("ORLContainerActionMove: not moving: {} because it does not exist; leaving destination {}",
                   source, dest);
        return true;
    }
    return false;
}

// The move by the two paths, once its parent folder is made: the source check, then the move,
// archiving a destination that stands in the way. A move never
// replaces (RENAME_NOREPLACE): it is tried first, and only a destination that refuses it as
// already there is looked at, archived, and the move tried once more.
bool movePathToPath(ContainerRun &run, const std::string &source, const std::string &dest, ErrorRef *slot,
                    ErrorRef *error) {
    if (moveEndsAtSource(AT_FDCWD, source.c_str(), source, dest)) return true;
    std::string writable;
    if (!writablePath(run, dest, &writable, slot)) return false;
    if (auto done =
            moveOutcome(run.fileManager().moveItem(source, writable, slot), source, dest, slot, error))
        return *done;
    return archiveAndTransfer(TransferKind::Move, run, source, dest, slot, error);
}

// A move between the folders that the run keeps, from making the parent folder to the move: the
// destination's parent is made (makedir) only when that folder is not kept yet, and then found
// once by the confined walk; the source's folder is found once too. Every later item between the
// same two folders costs a look at its source (readlinkat, which also tells a missing source) and
// the move (renameat2, never replacing). Nullopt when the kept folders cannot serve (a path that
// is not a plain name in its folder, a folder that cannot be opened, a move between them that
// finds no item): the caller takes the path steps, making the parent first unless `madeParent`
// says this did.
std::optional<bool> moveBetweenKeptFolders(ContainerRun &run, const std::string &source,
                                           const std::string &dest, bool *madeParent, ErrorRef *slot,
                                           ErrorRef *error) {
    const std::string destFolder = path::deletingLastComponent(dest);
    const std::string destName = path::lastComponent(dest);
    const std::string sourceFolder = path::deletingLastComponent(source);
    const std::string sourceName = path::lastComponent(source);
    if (!isPlainChild(dest, destFolder, destName) || !isPlainChild(source, sourceFolder, sourceName))
        return std::nullopt;
    // The destination's parent is made while the folder is not kept: a kept one was made in this
    // run and still is the folder its path names, and every other change of the run's own
    // forgets it.
    int to = run.keptFolder(destFolder);
    if (to < 0) {
        *madeParent = true;
        if (!makeParentFolder(dest, run, slot)) return false;
        to = run.keepFolder(destFolder, nullptr);
        if (to < 0) return std::nullopt;
    }
    const int from = run.keepFolder(sourceFolder, nullptr);
    if (from < 0) return std::nullopt;
    // A source link that leads to the destination, or a missing source, ends the move.
    if (moveEndsAtSource(from, sourceName.c_str(), source, dest)) return true;
    // The move between the two kept folders, never replacing.
    const ItemAt fromItem{from, sourceName, source};
    const ItemAt toItem{to, destName, dest};
    if (run.moveKeepingFolders(fromItem, toItem, slot)) {
        slot->reset();
        return true;
    }
    if (isFileExistsError(*slot)) {
        slot->reset();
        return archiveAndTransfer(TransferKind::Move, run, source, dest, slot, error);
    }
    if (!isFileNotFoundError(*slot)) {
        logError(fmt::format("failed to move {} to {}", source, dest), error);
        return true;
    }
    // Not found: the source went meanwhile, or a kept folder was removed. The path steps tell
    // which, as if nothing had been kept: they make the parent again, then look and move.
    slot->reset();
    run.forgetKeptFolders();
    *madeParent = false;
    return std::nullopt;
}

// The run's descriptor of the container directory (opened once for the run), or -1 with a POSIX
// error in `slot`.
int runContainerDirectory(ContainerRun &run, ErrorRef *slot) {
    const int root = run.containerDirectory();
    if (root < 0)
        *slot =
            HostError::posix(errno, "cannot open the container directory", run.container().containerPath());
    return root;
}

// A destination (or a source found again) that cannot be reached is the transfer's failure, as
// the file manager would report it: a not-found error is tolerated, any other is logged.
bool unreachedEnd(TransferKind kind, const std::string &source, const std::string &dest, ErrorRef *slot,
                  ErrorRef *error) {
    if (!isFileNotFoundError(*slot)) {
        logError(fmt::format("failed to {} {} to {}", verb(kind), source, dest), error);
        return true;
    }
    slot->reset();
    return true;
}

// A move or copy of a source inside the container, with any file manager: the destination's
// parent folder is made, both ends are found (the source beneath the container directory, its
// final component never followed; a link on its way out of the container fails the action with
// EXDEV, as for a destination) and the transfer runs between the two folders' descriptors. A move is tried
// first and only a destination that refuses it as already there is archived; after archiving, both ends are
// found again, so the transfer acts on what the paths name then.
bool transferFromContainer(TransferKind kind, ContainerRun &run, const std::string &source,
                           const std::string &dest, ErrorRef *slot, ErrorRef *error) {
    ORLMutableContainer &container = run.container();
    HostFileManager &fileManager = run.fileManager();
    // The destination's parent folder first.
    if (!makeParentFolder(dest, run, slot)) return false;
    const int root = runContainerDirectory(run, slot);
    if (root < 0) return false;
    const std::string what = fmt::format("could not {} \"{}\" to \"{}\"", verb(kind), source, dest);
    TransferEnd from, to;
    using Outcome = TransferEnd::Outcome;
    auto findSource = [&] {
        return from.find(container, root, source, FinalLink::NotFollowed, HostAccess::Write, what, slot);
    };
    auto findDestination = [&] {
        return to.find(container, root, dest, FinalLink::NotFollowed, HostAccess::Write, what, slot);
    };
    Outcome found = findSource();
    if (found == Outcome::LeadsOut) return false;
    // A source link that leads to the destination, or a missing source, ends a move.
    if (kind == TransferKind::Move) {
        if (found == Outcome::Reached && moveEndsAtSource(from.folder(), from.name().c_str(), source, dest))
            return true;
        if (found == Outcome::Missing) {
            slot->reset();
            log::debug(
                "ORLContainerActionMove: not moving: {} because it does not exist; leaving destination {}",
                source, dest);
            return true;
        }
    }
    const Outcome sourceFound = found;
    found = findDestination();
    if (found == Outcome::LeadsOut) return false;
    if (found != Outcome::Reached) return unreachedEnd(kind, source, dest, slot, error);
    auto attempt = [&] {
        return kind == TransferKind::Move ? fileManager.moveItemAt(from.item(), to.item(), slot)
                                          : fileManager.copyItemAt(from.item(), to.item(), slot);
    };
    bool archive = to.exists();
    if (kind == TransferKind::Move) {
        if (sourceFound != Outcome::Reached) return unreachedEnd(kind, source, dest, slot, error);
        if (auto done = moveOutcome(attempt(), source, dest, slot, error)) return *done;
        archive = true;
    }
    // What stands at the destination goes to the archive; then both ends are found again.
    if (archive) {
        if (!container.backupFile(URL::fileURLWithPath(dest), fileManager, slot)) {
            if (!isFileNotFoundError(*slot)) return false;
        }
        slot->reset();
        if ((found = findSource()) == Outcome::LeadsOut) return false;
        if (found == Outcome::Reached && (found = findDestination()) == Outcome::LeadsOut) return false;
        if (found != Outcome::Reached) return unreachedEnd(kind, source, dest, slot, error);
    } else if (sourceFound != Outcome::Reached) {
        // A copy does not look at its source first: an unreachable one fails as its copy would.
        findSource();
        return unreachedEnd(kind, source, dest, slot, error);
    }
    // The transfer; its failure is logged and tolerated.
    if (attempt() || isFileNotFoundError(*slot)) {
        slot->reset();
        return true;
    }
    logError(fmt::format("failed to {} {} to {}", verb(kind), source, dest), error);
    return true;
}

// The listing of move-contents and copy-contents for a source folder inside the container: the folder
// is found beneath the container directory (a link in the last component that stays inside is
// followed as the walk follows it; one that leads out fails with EXDEV), opened from the folder
// the walk checked without following its name again, and listed from that descriptor, which the
// entries are then taken from. Absent on failure, the error in `slot` (a not-found error when the
// folder does not exist).
std::optional<std::vector<std::string>> listContainedFolder(ContainerRun &run, const std::string &source,
                                                            ScopedDescriptor *folder, ErrorRef *slot) {
    const int root = runContainerDirectory(run, slot);
    if (root < 0) return std::nullopt;
    const std::string what = fmt::format("could not list directory \"{}\"", source);
    TransferEnd end;
    if (end.find(run.container(), root, source, FinalLink::Followed, HostAccess::Read, what, slot) !=
        TransferEnd::Outcome::Reached)
        return std::nullopt;
    if (!end.exists()) {
        setHostError(slot, ENOENT, HostAccess::Read, source, what);
        return std::nullopt;
    }
    *folder = ScopedDescriptor(end.openItem(O_PATH | O_DIRECTORY));
    if (!folder->valid()) {
        // Not a folder, or its name swapped for a link since the walk (ELOOP): not listed.
        setHostError(slot, errno == ELOOP ? ENOTDIR : errno, HostAccess::Read, source, what);
        return std::nullopt;
    }
    return run.fileManager().contentsOfDirectoryAt(folder->get(), source, slot);
}

} // namespace

bool transferItem(TransferKind kind, const std::string &sourceSpec, const std::string &destSpec,
                  ContainerRun &run, ErrorRef *error) {
    orl::ErrorSlot slot(error);

    // Both evaluated before either is looked at; only the destination is mapped.
    std::string source, dest;
    if (!evaluateEnds(run, sourceSpec, destSpec, &source, &dest, slot)) return false;

    // A source that is the destination itself: nothing to do.
    if (source == dest) {
        logError(fmt::format("ignoring attempt to {} {} to itself", verb(kind), source), error);
        return true;
    }

    // A source inside the container is found beneath it, with any file manager.
    if (liesInsideContainer(run.container(), source))
        return transferFromContainer(kind, run, source, dest, slot, error);

    // A move through a file manager that works from the run's descriptors goes between the
    // folders the run keeps.
    if (kind == TransferKind::Move && run.fileManagerConfines()) {
        bool madeParent = false;
        if (auto done = moveBetweenKeptFolders(run, source, dest, &madeParent, slot, error)) return *done;
        if (!madeParent && !makeParentFolder(dest, run, slot)) return false;
        return movePathToPath(run, source, dest, slot, error);
    }

    // The destination's parent folder, then the transfer.
    if (!makeParentFolder(dest, run, slot)) return false;
    if (kind == TransferKind::Move) return movePathToPath(run, source, dest, slot, error);
    return archiveAndTransfer(kind, run, source, dest, slot, error);
}

bool transferContents(TransferKind kind, const std::string &sourceSpec, const std::string &destSpec,
                      ContainerRun &run, ErrorRef *error) {
    orl::ErrorSlot slot(error);
    HostFileManager &fileManager = run.fileManager();

    std::string source, dest;
    if (!evaluateEnds(run, sourceSpec, destSpec, &source, &dest, slot)) return false;

    if (source == dest) {
        logError(fmt::format("ignoring attempt to {} {} to itself", verb(kind), source), slot);
        return true;
    }

    // A source folder inside the container is found beneath it and listed from its descriptor.
    ScopedDescriptor sourceFolder;
    const bool contained = liesInsideContainer(run.container(), source);
    auto entries = contained ? listContainedFolder(run, source, &sourceFolder, slot)
                             : fileManager.contentsOfDirectory(source, slot);
    if (!entries) {
        if (!isFileNotFoundError(*slot)) return false;
        slot->reset();
        return true;
    }

    if (!makedir(dest, run, MakedirLinks::Follow, slot)) return false;

    // The two folders are opened once; every entry is then moved or copied between their
    // descriptors, so a folder swapped meanwhile cannot redirect an entry, and no path is walked
    // again for each entry.
    ScopedDescriptor destFolder = openWritableFolder(run, dest, slot);
    if (!destFolder.valid()) return false;
    if (!contained) sourceFolder = ScopedDescriptor(open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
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
            if (!archiveEntry(run, toItem, slot)) return false;
        }
        bool done = kind == TransferKind::Move ? fileManager.moveItemAt(fromItem, toItem, slot)
                                               : fileManager.copyItemAt(fromItem, toItem, slot);
        if (!done && present && isFileExistsError(*slot)) {
            // Something was placed there after the listing: it is archived like the rest.
            slot->reset();
            if (!archiveEntry(run, toItem, slot)) return false;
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
