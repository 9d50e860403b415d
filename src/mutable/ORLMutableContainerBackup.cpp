// Archiving and restoring of ORLMutableContainer: the archive folder's name, backupFile, the
// stripping of deny-delete rights and restoreFile.
#include <orl/ORLContainerArchivedFile.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "essentials/ErrorSlot.h"
#include "fs/ContainedItem.h"
#include "fs/ContainedPath.h"
#include "fs/ContainerRun.h"
#include "platform/IcuText.h"
#include "platform/LibIcu.h"
#include "platform/LogFormat.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The archive folder's time stamp: the time `millis` (milliseconds since 1970, as the clock read
// it) as "yyyyMMdd'T'HHmmss.SSZ" in the process's default time zone ("20240115T143012.34-0800").
// One formatter serves the whole process; a mutex keeps its use serial.
std::string archiveStamp(UDate millis) {
    static std::once_flag once;
    static UDateFormat *formatter = nullptr; // kept for the life of the process
    static std::mutex lock;
    const auto *icu = orl::libicu::functions();
    std::call_once(once, [icu] {
        if (!icu) {
            orl::log::error("cannot make the archive time-stamp formatter: ICU cannot be loaded: {}",
                            orl::libicu::loadError());
            return;
        }
        // The root locale, and the process's default time zone.
        static constexpr char16_t kPattern[] = u"yyyyMMdd'T'HHmmss.SSZ";
        UErrorCode status = U_ZERO_ERROR;
        formatter = icu->dateOpen(UDAT_PATTERN, UDAT_PATTERN, "", nullptr, 0, kPattern, -1, &status);
        if (U_FAILURE(status)) {
            orl::log::error("cannot make the archive time-stamp formatter: {}", icu->errorName(status));
            if (formatter) icu->dateClose(formatter);
            formatter = nullptr;
        }
    });
    if (formatter) {
        std::u16string text(64, u'\0');
        UErrorCode status = U_ZERO_ERROR;
        int32_t length;
        {
            std::lock_guard guard(lock);
            length = icu->dateFormat(formatter, millis, text.data(), static_cast<int32_t>(text.size()),
                                     nullptr, &status);
        }
        std::string out;
        if (U_SUCCESS(status) && length <= static_cast<int32_t>(text.size())) {
            text.resize(static_cast<size_t>(length));
            if (orl::icutext::appendUTF8(text, out)) return out;
        }
    }
    // Without ICU's formatter: the same form from the C library.
    const auto whole = static_cast<long long>(std::floor(millis));
    time_t seconds = static_cast<time_t>(whole / 1000);
    long ms = static_cast<long>(whole % 1000);
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    struct tm local {};
    localtime_r(&seconds, &local);
    char buffer[64];
    size_t n = strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &local);
    char zone[16];
    strftime(zone, sizeof zone, "%z", &local);
    return fmt::format("{}.{:02}{}", std::string(buffer, n), ms / 10, zone);
}

// The clock as ICU's calendar reads it: whole milliseconds since 1970.
UDate nowMillis() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const long wholeMillis = now.tv_usec / 1000; // the microseconds dropped, as the calendar has none
    return static_cast<UDate>(now.tv_sec) * 1000.0 + static_cast<UDate>(wholeMillis);
}

std::string archiveFolderText(const std::string &containerPath, UDate millis, long number) {
    return orl::path::appendingComponent(containerPath,
                                         fmt::format("OldData/{}-{:08x}", archiveStamp(millis), number));
}

// Folders of the archive are made owner-only.
const orl::FileAttributes &archiveFolderAttributes() {
    static const orl::FileAttributes attributes = [] {
        orl::FileAttributes a;
        a.posixPermissions = 0700;
        return a;
    }();
    return attributes;
}

bool hasPrefix(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether `normal`, a path in normalized form (as the walk gives it), is `path` normalized. In
// the common cases a length test or one comparison decides (normalizing never lengthens a path);
// `path` is scanned, and copied, only when it may not be in that form.
bool isNormalizedForm(const std::string &normal, const std::string &path) {
    if (normal.size() > path.size()) return false;
    if (normal == path) return true;
    return !orl::path::isNormalized(path) && normal == orl::path::normalized(path);
}

// The archive folder's number: 31 random bits from the kernel (a process's first folder must not
// share its number with every other process's, as an unseeded random() would).
long archiveNumber() {
    uint32_t bits = 0;
    while (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        if (errno != EINTR) {
            bits = static_cast<uint32_t>(random()) ^ static_cast<uint32_t>(getpid());
            break;
        }
    }
    return static_cast<long>(bits & 0x7fffffffu);
}

// A POSIX error with `err` as its code. "No such file" (nothing to archive, which callers test
// for) carries nothing else; any other error the system's text and the path, so that an EIO says
// "Input/output error", not "unknown error".
ErrorRef bareErrnoError(int err, const std::string &path) {
    if (err == ENOENT) return HostError::make(orl::kPOSIXErrorDomain, err);
    return HostError::make(
        orl::kPOSIXErrorDomain, err,
        {{orl::kLocalizedDescriptionKey, std::string(std::strerror(err))}, {orl::kFilePathErrorKey, path}});
}

// The last component of `p` when `p` names it inside a folder ("<folder>/<name>"), and it is a
// plain name (not empty, ".", ".."); else empty. A view into `p`, so NUL-terminated.
std::string_view plainLastComponent(const std::string &p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string_view name = std::string_view(p).substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    return name;
}

// Whether `p` is exactly `folder` + "/" + `name`.
bool isItemOf(const std::string &folder, const std::string &p, std::string_view name) {
    return !name.empty() && p.size() == folder.size() + 1 + name.size() && p[folder.size()] == '/' &&
           p.compare(0, folder.size(), folder) == 0;
}

// Upper bound on the replace-and-retry rounds of the move into the archive: each round removes
// an older copy, so only a racing writer could make more than one necessary.
constexpr int kMaxMoveRounds = 16;

} // namespace

std::string ORLMutableContainer::backupPath(const std::string &containerPath) {
    const UDate now = nowMillis();
    return archiveFolderText(containerPath, now, archiveNumber());
}

void ORLMutableContainer::setBackupPath(std::optional<std::string> path) {
    std::lock_guard guard(_backupLock);
    _backupPath = std::move(path);
    _pendingBackupMillis.reset();
}

void ORLMutableContainer::setBackupPathForNow() {
    const UDate millis = nowMillis();
    std::lock_guard guard(_backupLock);
    _backupPath.reset();
    _pendingBackupMillis = millis;
}

std::optional<std::string> ORLMutableContainer::archiveFolderPath() const {
    std::string path;
    if (!archiveFolderPath(path)) return std::nullopt;
    return path;
}

bool ORLMutableContainer::archiveFolderPath(std::string &out) const {
    std::lock_guard guard(_backupLock);
    if (_pendingBackupMillis) {
        // The number is drawn now, not at opening: most openings never archive anything.
        _backupPath = archiveFolderText(containerPath(), *_pendingBackupMillis, archiveNumber());
        _pendingBackupMillis.reset();
    }
    if (!_backupPath) return false;
    out.assign(*_backupPath);
    return true;
}

void ORLMutableContainer::stripDenyDeleteACL(const std::string &) {
    // POSIX access-control lists grant rights and never deny them: there are no deny entries whose
    // delete right could stand in the way of moving the item, so there is nothing to strip.
}

// What backupFile keeps between calls: the archive folder that the last call resolved (its path
// and descriptor), so that archiving many items of one folder resolves that folder once. The
// texts of one call (archive folder, destination, its name) are built in strings kept here, which
// keep their capacity from call to call. The container directory's descriptor is the run's.
class orl::ArchiveDescriptors {
  public:
    std::string folderPath;
    ScopedDescriptor folder;
    std::string archiveFolder, destination, name;
    // The archive folder this object made (exclusively) for itself; empty before the first.
    std::string claimed;
};

namespace {

using orl::ContainedPath;
using orl::FinalLink;
using orl::ItemAt;
using orl::ScopedDescriptor;

// The item to archive as found, without following a final link.
struct Classified {
    std::optional<ContainedPath> place; // inside the container: where the walk found it
    struct stat st {};
    int error = 0; // the lstat errno; EXDEV when a link leads out
};

// The run's descriptor of the container directory, or -1 for a container without one.
int containerDirectoryOf(orl::ContainerRun &run) {
    return run.container().containerPath().empty() ? -1 : run.containerDirectory();
}

// What is there. Inside the container the path is resolved beneath the run's descriptor of the
// container directory, so that a link on the way cannot lead outside.
Classified classify(orl::ContainerRun &run, const std::string &p) {
    const std::string &root = run.container().containerPath();
    const std::string &data = run.container().dataPath();
    const int containerfd = containerDirectoryOf(run);
    Classified item;
    if (containerfd >= 0 && orl::path::isAtOrUnder(p, root)) {
        item.place.emplace(ContainedPath::resolve(containerfd, root, p, FinalLink::NotFollowed, data));
        switch (item.place->status()) {
        case ContainedPath::Status::Escapes:
            item.error = EXDEV;
            break;
        case ContainedPath::Status::Found:
            item.st = item.place->itemStatus();
            break;
        default:
            item.error = item.place->error();
            break;
        }
    } else if (lstat(p.c_str(), &item.st) != 0) {
        item.error = errno;
    }
    return item;
}

bool removeSpecialFile(orl::ContainerRun &run, const std::optional<orl::ContainedPath> &place,
                       const struct stat &st, const std::string &p, ErrorRef *slot) {
    // Links, sockets, FIFOs and devices are removed, not archived: unlinkat in the folder the
    // walk checked.
    int err = 0;
    if (place)
        err = place->unlinkItem();
    else if (unlink(p.c_str()) != 0)
        err = errno;
    if (err == 0 || err == ENOENT) {
        orl::log::info("backupFile: unlinked {}; mode: 0x{:x}", p, static_cast<unsigned>(st.st_mode));
        return true;
    }
    *slot = bareErrnoError(err, p);
    return ::recordPermissionsError(&run.container(), std::string("backupFile: unlink()"), false,
                                    std::nullopt, p, slot);
}

bool makeArchiveFolder(orl::ContainerRun &run, const std::string &folder, ScopedDescriptor &opened,
                       ErrorRef *slot) {
    ORLMutableContainer &self = run.container();
    HostFileManager &fileManager = run.fileManager();
    const int containerfd = containerDirectoryOf(run);
    const std::string &data = self.dataPath();
    opened.reset();
    if (!orl::path::isAtOrUnder(folder, self.containerPath())) {
        // An archive folder outside the container is not confined: made and opened by its path.
        if (!fileManager.createDirectory(folder, true, archiveFolderAttributes(), slot)) {
            self.recordPermissionsError("backupFile: creating backup path failed.", std::nullopt, folder,
                                        slot);
            return false;
        }
        opened = ScopedDescriptor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (opened.valid()) return true;
        *slot = HostError::posix(errno, "backupFile: cannot open the archive folder", folder);
        return false;
    }
    for (int round = 0; round <= kMaxMoveRounds; ++round) {
        auto resolved =
            ContainedPath::resolve(containerfd, self.containerPath(), folder, FinalLink::Followed, data);
        switch (resolved.status()) {
        case ContainedPath::Status::Escapes:
            return orl::setLeadsOutOfContainerError(self, folder, slot);
        case ContainedPath::Status::Found:
            if (S_ISDIR(resolved.itemStatus().st_mode)) {
                // Opened from the parent the walk holds: a name swapped for a link since is not
                // followed, and the walk starts over.
                opened = ScopedDescriptor(resolved.openItem(O_PATH | O_DIRECTORY));
                if (opened.valid()) return true;
                continue;
            } else {
                auto itself = ContainedPath::resolve(containerfd, self.containerPath(), folder,
                                                     FinalLink::NotFollowed, data);
                if (itself.status() != ContainedPath::Status::Found || itself.parentDescriptor() < 0)
                    continue;
                if (!fileManager.removeItemAt(ItemAt{itself.parentDescriptor(), itself.name(), itself.path()},
                                              slot)) {
                    orl::log::debug(
                        "backupFile: removing non directory file at backupParentDir failed ({}/{}): {}",
                        (*slot)->domain(), (*slot)->code(), folder);
                    self.recordPermissionsError(
                        "backupFile: removing non directory file at backupParentDir failed.", std::nullopt,
                        folder, slot);
                    return false;
                }
            }
            continue;
        case ContainedPath::Status::Missing:
            if (resolved.existingFolderDescriptor() >= 0) {
                std::string existingPath = resolved.path();
                for (size_t i = 0; i < resolved.missingNames().size(); ++i)
                    existingPath = orl::path::deletingLastComponent(existingPath);
                ScopedDescriptor made;
                if (orl::createFoldersAt(fileManager, resolved.existingFolderDescriptor(), existingPath,
                                         resolved.missingNames(), 0700, &made, slot)) {
                    opened = std::move(made);
                    return true;
                }
                orl::log::debug("backupFile: creating backup path failed ({}/{}): {}", (*slot)->domain(),
                                (*slot)->code(), folder);
                self.recordPermissionsError("backupFile: creating backup path failed.", std::nullopt, folder,
                                            slot);
                return false;
            }
            continue;
        case ContainedPath::Status::Failed:
            // A non-folder on the way (ENOTDIR), or a folder that cannot be searched: the error that
            // creating the folder with its parents gets from the file manager (512 with ENOTDIR
            // underneath, 513 when denied, ...).
            orl::setWalkError(resolved, orl::HostAccess::Write, folder,
                              fmt::format("could not create directory \"{}\"", folder), slot);
            orl::log::debug("backupFile: creating backup path failed ({}/{}): {}", (*slot)->domain(),
                            (*slot)->code(), folder);
            self.recordPermissionsError("backupFile: creating backup path failed.", std::nullopt, folder,
                                        slot);
            return false;
        }
    }
    *slot = HostError::posix(ELOOP, "backupFile: archive folder keeps changing", folder);
    return false;
}

bool moveIntoArchive(orl::ContainerRun &run, const ItemAt &source, const ItemAt &target, bool *folderGone,
                     ErrorRef *slot) {
    ORLMutableContainer &self = run.container();
    HostFileManager &fileManager = run.fileManager();
    // Renamed between the two folders' descriptors, replacing an older copy archived under the
    // same path (removed from the archive folder's descriptor, never through a path).
    const int folder = target.folder;
    const std::string &destination = target.path;
    for (int round = 0;; ++round) {
        slot->reset();
        if (fileManager.moveItemAt(source, target, slot)) return true;
        const ErrorRef moveError = *slot;
        if (round < kMaxMoveRounds && moveError &&
            moveError->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileWriteFileExists)) {
            if (!fileManager.removeItemAt(target, nullptr)) {
                orl::log::debug(
                    "backupFile: removing existing back-up file failed ({}/{}); source: {}, dest: {}",
                    moveError->domain(), moveError->code(), source.path, destination);
                self.recordPermissionsError("backupFile: removing existing back-up file failed.", source.path,
                                            destination, slot);
                return false;
            }
            continue;
        }
        // A folder deleted since it was opened has no links left: the caller makes it anew.
        struct stat st {};
        if (folderGone && fstat(folder, &st) == 0 && st.st_nlink == 0) {
            *folderGone = true;
            return false;
        }
        orl::log::debug("backupFile: moving file to be backed-up failed ({}/{}); source: {}, dest: {}",
                        moveError ? moveError->domain() : std::string(), moveError ? moveError->code() : 0,
                        source.path, destination);
        self.recordPermissionsError("backupFile: moving file to be backed-up failed.", source.path,
                                    destination, slot);
        return false;
    }
}

bool moveIntoArchiveByPath(orl::ContainerRun &run, const std::string &p, const std::string &destination,
                           ErrorRef *slot) {
    ORLMutableContainer &self = run.container();
    HostFileManager &fileManager = run.fileManager();
    const std::string folder = orl::path::deletingLastComponent(destination);
    if (!fileManager.createDirectory(folder, true, archiveFolderAttributes(), slot)) {
        self.recordPermissionsError("backupFile: creating backup path failed.", std::nullopt, folder, slot);
        return false;
    }
    for (int round = 0;; ++round) {
        slot->reset();
        if (fileManager.moveItem(p, destination, slot)) return true;
        const ErrorRef moveError = *slot;
        if (round < kMaxMoveRounds && moveError &&
            moveError->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileWriteFileExists) &&
            fileManager.removeItem(destination, nullptr))
            continue;
        self.recordPermissionsError("backupFile: moving file to be backed-up failed.", p, destination, slot);
        return false;
    }
}

} // namespace

// The archive folder is made with its first item, an older copy of the item replaced.
bool ORLMutableContainer::archiveItem(orl::ArchiveDescriptors &cache, orl::ContainerRun &run,
                                      const std::string &p, std::string_view relative, int from,
                                      const std::string &name, ErrorRef *slot) {
    if (!archiveFolderPath(cache.archiveFolder)) {
        return setError(slot, fmt::format("backupFile: no archive folder for \"{}\"", sanitizedPath(p)),
                        std::nullopt, kORLContainerErrorDomain, ORLContainerErrorBackupFailed);
    }
    if (cache.claimed != cache.archiveFolder && !claimArchiveFolder(cache, run, slot)) return false;
    std::string &destination = cache.destination;
    destination.clear();
    orl::path::appendJoined(destination, cache.archiveFolder, relative);
    const std::string_view folder = orl::path::deletingLastComponentView(destination);
    stripDenyDeleteACL(p);
    if (from < 0) {
        // Not reached through the walk (the container directory could not be opened): by path.
        return moveIntoArchiveByPath(run, p, destination, slot);
    }
    cache.name.assign(orl::path::lastComponentView(destination));
    // A cached archive folder that has gone away since is made anew, once.
    for (int attempt = 0;; ++attempt) {
        if (cache.folderPath != folder || !cache.folder.valid()) {
            cache.folderPath.clear();
            const std::string folderPath(folder);
            if (!makeArchiveFolder(run, folderPath, cache.folder, slot)) return false;
            cache.folderPath = folderPath;
        }
        bool folderGone = false;
        if (moveIntoArchive(run, ItemAt{from, name, p}, ItemAt{cache.folder.get(), cache.name, destination},
                            &folderGone, slot))
            break;
        cache.folderPath.clear();
        cache.folder.reset();
        if (!folderGone || attempt > 0) return false;
    }
    return true;
}

bool ORLMutableContainer::backupFile(const orl::URL &url, HostFileManager &fileManager, ErrorRef *error) {
    orl::ErrorSlot slot(error);
    const std::string &p = url.path();

    // Only items in the home directory.
    if (!homeDirPath() || !hasPrefix(p, *homeDirPath())) {
        *slot = HostError::withDescription(
            kORLContainerErrorDomain, ORLContainerErrorBackupFailed,
            fmt::format("path \"{}\" not in user's home directory", sanitizedPath(p)));
        return false;
    }
    if (!_archiveDescriptors) _archiveDescriptors = std::make_shared<orl::ArchiveDescriptors>();
    auto &cache = *_archiveDescriptors;
    orl::ContainerRun run(*this, fileManager);
    const std::string &data = dataPath();
    // After a move: `keep`, when given, becomes the folder the run's next items are taken from
    // (moving an item out of its folder leaves the folder where its path names it).
    auto archived = [&](bool moved, orl::RunDescriptors::ArchiveSource *keep) {
        if (!moved) return false;
        if (keep) run.descriptors().archiveSource() = std::move(*keep);
        orl::log::debug("backupFile: moved {} to {}", p, cache.destination);
        if (_archiveObserver) _archiveObserver->itemArchived(p, cache.destination);
        return true;
    };

    // An item directly in the folder that this run's archive took its last item from: that
    // folder's descriptor serves, with one look at the item, and the folder is not resolved again
    // (RunDescriptors::archiveSource says when the run drops it). Anything but a file or folder
    // there, or nothing, and the path is resolved afresh.
    const std::string_view name = plainLastComponent(p);
    auto &kept = run.descriptors().archiveSource();
    if (kept.folder.valid() && run.fileManagerConfines() && hasPrefix(p, data) &&
        isItemOf(kept.path, p, name)) {
        struct stat st {};
        if (fstatat(kept.folder.get(), name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            orl::RunDescriptors::ArchiveSource source = std::move(kept);
            const std::string itemName(name);
            return archived(archiveItem(cache, run, p, std::string_view(p).substr(data.size() + 1),
                                        source.folder.get(), itemName, slot),
                            &source);
        }
        run.descriptors().forgetArchiveSource();
    }

    const Classified item = classify(run, p);
    if (item.error == EXDEV && item.place) return orl::setLeadsOutOfContainerError(*this, p, slot);
    if (item.error) {
        *slot = bareErrnoError(item.error, p);
        return ::recordPermissionsError(this, std::string("backupFile: lstat()"), false, std::nullopt, p,
                                        slot);
    }
    if (!S_ISREG(item.st.st_mode) && !S_ISDIR(item.st.st_mode))
        return removeSpecialFile(run, item.place, item.st, p, slot);

    // Only items in the data directory are archived: by the path as given, and, when a link
    // inside the container led elsewhere, by where it really led.
    if (!hasPrefix(p, data)) return true;
    const auto &place = item.place;
    if (place && !isNormalizedForm(place->path(), p) && !orl::path::isAtOrUnder(place->path(), data))
        return true;

    // The path relative to the data directory; the data directory itself is never archived, nor
    // reached through a link that leads back to it.
    const std::string_view relative =
        p.size() > data.size() + 1 ? std::string_view(p).substr(data.size() + 1) : std::string_view();
    if (relative.empty() || relative == "." || (place && isNormalizedForm(place->path(), data))) {
        *slot = HostError::withDescription(orl::kHostErrorDomain, orl::kHostErrorFileWriteNoPermission,
                                           fmt::format("backupFile: Invalid path: {}", sanitizedPath(data)));
        return false;
    }
    if (!place || place->parentDescriptor() < 0) return archiveItem(cache, run, p, relative, -1, p, slot);

    // The item's folder, as the walk found it beneath the container directory, is kept for the
    // next items of the operation under way when it lies in the data directory and the run's file
    // manager tells the run what it changes.
    orl::RunDescriptors::ArchiveSource source;
    if (run.joinedAnother() && run.fileManagerConfines() && !name.empty() && place->name() == name &&
        orl::path::isAtOrUnder(orl::path::deletingLastComponentView(place->path()), data)) {
        source.folder = ScopedDescriptor(fcntl(place->parentDescriptor(), F_DUPFD_CLOEXEC, 0));
        source.path.assign(p, 0, p.size() - name.size() - 1);
    }
    return archived(archiveItem(cache, run, p, relative, place->parentDescriptor(), place->name(), slot),
                    source.folder.valid() ? &source : nullptr);
}

bool ORLMutableContainer::claimArchiveFolder(orl::ArchiveDescriptors &cache, orl::ContainerRun &run,
                                             ErrorRef *slot) {
    const int containerfd = containerDirectoryOf(run);
    HostFileManager &fileManager = run.fileManager();
    // Made exclusively: a folder of that name that exists already (another object's, of this
    // process or another) is never shared; a new number is drawn instead.
    for (int attempt = 0; attempt < kMaxMoveRounds; ++attempt) {
        const std::string folder = cache.archiveFolder;
        const std::string root = orl::path::deletingLastComponent(folder);
        const std::string name = orl::path::lastComponent(folder);
        int err = 0;
        if (containerfd >= 0 && orl::path::isAtOrUnder(root, containerPath())) {
            ScopedDescriptor rootfd;
            if (!makeArchiveFolder(run, root, rootfd, slot)) return false;
            int opened = -1;
            if (fileManager.createDirectoryAt(ItemAt{rootfd.get(), name, folder}, 0700, &opened, slot)) {
                cache.folder = ScopedDescriptor(opened);
                cache.folderPath = folder;
                cache.claimed = folder;
                return true;
            }
            const ErrorRef &made = *slot;
            err = made && made->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileWriteFileExists) ? EEXIST
                                                                                                    : -1;
        } else {
            if (!fileManager.createDirectory(root, true, archiveFolderAttributes(), slot)) {
                recordPermissionsError("backupFile: creating backup path failed.", std::nullopt, root, slot);
                return false;
            }
            if (::mkdir(folder.c_str(), 0700) == 0) {
                cache.claimed = folder;
                return true;
            }
            err = errno;
            if (err != EEXIST)
                *slot = HostError::posix(err, "backupFile: cannot make the archive folder", folder);
        }
        if (err != EEXIST) {
            orl::log::debug("backupFile: creating backup path failed ({}/{}): {}", (*slot)->domain(),
                            (*slot)->code(), folder);
            recordPermissionsError("backupFile: creating backup path failed.", std::nullopt, folder, slot);
            return false;
        }
        slot->reset();
        // The same stamp with a new number.
        const size_t dash = folder.rfind('-');
        setBackupPath(fmt::format("{}-{:08x}", folder.substr(0, dash), archiveNumber()));
        if (!archiveFolderPath(cache.archiveFolder)) return false;
    }
    *slot = HostError::posix(EEXIST, "backupFile: no free archive folder name", cache.archiveFolder);
    return false;
}

bool ORLMutableContainer::restoreFile(const ORLContainerArchivedFile &file, HostFileManager &fileManager,
                                      ErrorRef *error) {
    const std::string &archived = file.absolutePath();
    if (file.container().get() != this) {
        return setError(error, fmt::format("cannot restore \"{}\" to different container", archived),
                        std::nullopt, kORLContainerErrorDomain, ORLContainerErrorActionFailed);
    }
    const std::string archiveRoot = orl::path::appendingComponent(containerPath(), "OldData");
    if (!hasPrefix(archived, archiveRoot)) {
        return setError(error,
                        fmt::format("\"{}\" not in container's archive folder \"{}\"", archived, archiveRoot),
                        std::nullopt, kORLContainerErrorDomain, ORLContainerErrorBackupFailed);
    }
    const std::string destination = orl::path::appendingComponent(dataPath(), file.relativePath());
    orl::ContainerRun run(*this, fileManager);
    const int containerfd = containerDirectoryOf(run);
    if (containerfd < 0 || !orl::path::isAtOrUnder(destination, containerPath()))
        return fileManager.copyItem(archived, destination, error);

    // Both ends are resolved beneath the container directory and the copy runs between the two
    // folders' descriptors: a link swapped in, in the archive or in the data directory, is never
    // followed.
    const std::string what = fmt::format("could not copy \"{}\" to \"{}\"", archived, destination);
    auto source =
        ContainedPath::resolve(containerfd, containerPath(), archived, FinalLink::NotFollowed, dataPath());
    if (source.status() == ContainedPath::Status::Escapes)
        return orl::setLeadsOutOfContainerError(*this, archived, error);
    if (source.status() != ContainedPath::Status::Found || source.parentDescriptor() < 0)
        return orl::setWalkError(source, orl::HostAccess::Inspect, archived, what, error);
    auto target =
        ContainedPath::resolve(containerfd, containerPath(), destination, FinalLink::NotFollowed, dataPath());
    if (target.status() == ContainedPath::Status::Escapes)
        return orl::setLeadsOutOfContainerError(*this, destination, error);
    if (target.parentDescriptor() < 0)
        return orl::setWalkError(target, orl::HostAccess::Write, destination, what, error);
    return fileManager.copyItemAt(ItemAt{source.parentDescriptor(), source.name(), archived},
                                  ItemAt{target.parentDescriptor(), target.name(), target.path()}, error);
}
