// Archiving and restoring of ORLMutableContainer: the archive folder's name, backupFile, the
// stripping of deny-delete rights and restoreFile.
#include <orl/ORLContainerArchivedFile.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "fs/ContainedPath.h"
#include "platform/LogFormat.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace {

// The archive folder's time stamp: the current time as "yyyyMMdd'T'HHmmss.SSZ" in the process's
// default time zone ("20240115T143012.34-0800"). One formatter serves the whole process; a mutex
// keeps its use serial.
std::string archiveStamp() {
    static std::once_flag once;
    static std::unique_ptr<icu::SimpleDateFormat> formatter;
    static std::mutex lock;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"yyyyMMdd'T'HHmmss.SSZ"),
                                                            icu::Locale::getRoot(), status);
        if (U_FAILURE(status)) {
            orl::log::error("cannot make the archive time-stamp formatter: {}", u_errorName(status));
            formatter.reset();
        }
    });
    if (formatter) {
        icu::UnicodeString text;
        {
            std::lock_guard guard(lock);
            formatter->format(icu::Calendar::getNow(), text);
        }
        std::string out;
        text.toUTF8String(out);
        return out;
    }
    // Without ICU's formatter: the same form from the C library.
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char buffer[64];
    size_t n = strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &local);
    char zone[16];
    strftime(zone, sizeof zone, "%z", &local);
    return fmt::format("{}.{:02}{}", std::string(buffer, n), now.tv_usec / 10000, zone);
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

// A POSIX error with `err` as its code and nothing else.
ErrorRef bareErrnoError(int err) {
    return HostError::make(orl::kPOSIXErrorDomain, err);
}

// Upper bound on the replace-and-retry rounds of the move into the archive: each round removes
// an older copy, so only a racing writer could make more than one necessary.
constexpr int kMaxMoveRounds = 16;

} // namespace

std::string ORLMutableContainer::backupPath(const std::string &containerPath) {
    return orl::path::appendingComponent(containerPath,
                                         fmt::format("OldData/{}-{:08x}", archiveStamp(), random()));
}

void ORLMutableContainer::stripDenyDeleteACL(const std::string &) {
    // POSIX access-control lists grant rights and never deny them: there are no deny entries whose
    // delete right could stand in the way of moving the item, so there is nothing to strip.
}

bool ORLMutableContainer::backupFile(const orl::URL &url, HostFileManager &fileManager, ErrorRef *error) {
    ErrorRef local;
    ErrorRef *slot = error ? error : &local;
    const std::string p = url.path();

    // 1. Only items in the home directory.
    if (!homeDirPath() || !hasPrefix(p, *homeDirPath())) {
        *slot = HostError::withDescription(
            kORLContainerErrorDomain, ORLContainerErrorBackupFailed,
            fmt::format("path \"{}\" not in user's home directory", sanitizedPath(p)));
        return false;
    }

    // 2. What is there, without following a final link. Inside the container the path is resolved
    // beneath the container directory, so that a link on the way cannot lead outside.
    const bool inside = orl::path::isAtOrUnder(p, containerPath());
    std::optional<orl::ContainedPath> place;
    struct stat st {};
    int lstatError = 0;
    if (inside) {
        place.emplace(orl::ContainedPath::resolve(containerPath(), p, false, dataPath()));
        switch (place->status()) {
        case orl::ContainedPath::Status::Escapes:
            return orl::setLeadsOutOfContainerError(*this, p, slot);
        case orl::ContainedPath::Status::Found:
            st = place->itemStatus();
            break;
        default:
            lstatError = place->error();
            break;
        }
    } else if (lstat(p.c_str(), &st) != 0) {
        lstatError = errno;
    }
    if (lstatError) {
        *slot = bareErrnoError(lstatError);
        return ::recordPermissionsError(this, std::string("backupFile: lstat()"), false, std::nullopt, p,
                                        slot);
    }

    // 3. Links, sockets, FIFOs and devices are removed, not archived.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        int err = 0;
        if (place)
            err = place->unlinkItem();
        else if (unlink(p.c_str()) != 0)
            err = errno;
        if (err == 0 || err == ENOENT) {
            orl::log::info("backupFile: unlinked {}; mode: 0x{:x}", p, static_cast<unsigned>(st.st_mode));
            return true;
        }
        *slot = bareErrnoError(err);
        return ::recordPermissionsError(this, std::string("backupFile: unlink()"), false, std::nullopt, p,
                                        slot);
    }

    // 4. Only items in the data directory are archived: by the path as given, and, when a link
    // inside the container led elsewhere, by where it really led.
    const std::string &data = dataPath();
    if (!hasPrefix(p, data)) return true;
    if (place && place->path() != orl::path::normalized(p) && !orl::path::isAtOrUnder(place->path(), data))
        return true;

    // 5. The path relative to the data directory; the data directory itself is never archived, nor
    // reached through a link that leads back to it.
    const std::string relative = p.size() > data.size() + 1 ? p.substr(data.size() + 1) : std::string();
    if (relative.empty() || relative == "." || (place && place->path() == orl::path::normalized(data))) {
        *slot = HostError::withDescription(orl::kHostErrorDomain, orl::kHostErrorFileWriteNoPermission,
                                           fmt::format("backupFile: Invalid path: {}", sanitizedPath(data)));
        return false;
    }
    if (!_backupPath) {
        return setError(slot, fmt::format("backupFile: no archive folder for \"{}\"", sanitizedPath(p)),
                        std::nullopt, kORLContainerErrorDomain, ORLContainerErrorBackupFailed);
    }

    // 6. The destination and its folder.
    const std::string destination = orl::path::appendingComponent(*_backupPath, relative);
    const std::string folder = orl::path::deletingLastComponent(destination);
    const bool confined = orl::path::isAtOrUnder(folder, containerPath());

    // 7. Make sure the folder is a folder.
    std::string folderPath = folder; // where the folder really is (no links in it)
    for (int round = 0;; ++round) {
        bool isFolder = false, exists = false;
        std::string removable = folder; // the item standing at the folder's place, itself
        if (confined) {
            auto resolved = orl::ContainedPath::resolve(containerPath(), folder, true, data);
            if (resolved.status() == orl::ContainedPath::Status::Escapes)
                return orl::setLeadsOutOfContainerError(*this, folder, slot);
            exists = resolved.status() == orl::ContainedPath::Status::Found;
            isFolder = exists && S_ISDIR(resolved.itemStatus().st_mode);
            folderPath = resolved.path();
            if (exists && !isFolder)
                removable = orl::ContainedPath::resolve(containerPath(), folder, false, data).path();
        } else {
            exists = fileManager.fileExists(folder, &isFolder);
        }
        if (exists && isFolder) break;
        if (round >= kMaxMoveRounds) {
            *slot = HostError::posix(ELOOP, "backupFile: archive folder keeps changing", folder);
            return false;
        }
        if (exists) {
            if (!fileManager.removeItem(removable, slot)) {
                orl::log::debug(
                    "backupFile: removing non directory file at backupParentDir failed ({}/{}): {}",
                    (*slot)->domain(), (*slot)->code(), folder);
                recordPermissionsError("backupFile: removing non directory file at backupParentDir failed.",
                                       std::nullopt, folder, slot);
                return false;
            }
            continue;
        }
        if (!fileManager.createDirectory(folderPath, true, archiveFolderAttributes(), slot)) {
            orl::log::debug("backupFile: creating backup path failed ({}/{}): {}", (*slot)->domain(),
                            (*slot)->code(), folder);
            recordPermissionsError("backupFile: creating backup path failed.", std::nullopt, folder, slot);
            return false;
        }
    }

    // 8. Nothing may deny the move.
    stripDenyDeleteACL(p);

    // 9. Move the item, replacing an older copy archived under the same path.
    const std::string source = place ? place->path() : p;
    const std::string target =
        orl::path::appendingComponent(folderPath, orl::path::lastComponent(destination));
    for (int round = 0;; ++round) {
        slot->reset();
        if (fileManager.moveItem(source, target, slot)) break;
        const ErrorRef moveError = *slot;
        if (round < kMaxMoveRounds && moveError &&
            moveError->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileWriteFileExists)) {
            if (!fileManager.removeItem(target, nullptr)) {
                orl::log::debug(
                    "backupFile: removing existing back-up file failed ({}/{}); source: {}, dest: {}",
                    moveError->domain(), moveError->code(), p, destination);
                recordPermissionsError("backupFile: removing existing back-up file failed.", p, destination,
                                       slot);
                return false;
            }
            continue;
        }
        orl::log::debug("backupFile: moving file to be backed-up failed ({}/{}); source: {}, dest: {}",
                        moveError ? moveError->domain() : std::string(), moveError ? moveError->code() : 0, p,
                        destination);
        recordPermissionsError("backupFile: moving file to be backed-up failed.", p, destination, slot);
        return false;
    }

    // 10.
    orl::log::debug("backupFile: moved {} to {}", p, destination);
    return true;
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
    std::string destination = orl::path::appendingComponent(dataPath(), file.relativePath());
    if (orl::path::isAtOrUnder(destination, containerPath())) {
        auto place = orl::ContainedPath::resolve(containerPath(), destination, false, dataPath());
        if (place.status() == orl::ContainedPath::Status::Escapes)
            return orl::setLeadsOutOfContainerError(*this, destination, error);
        destination = place.path();
    }
    return fileManager.copyItem(archived, destination, error);
}
