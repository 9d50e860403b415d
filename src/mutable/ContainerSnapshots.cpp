/*
 * Packs a container folder into a compressed tar, either as a single exported file or as a
 * snapshot folder that also holds a property list describing it, and lists, finds and deletes such
 * snapshots. Export and save share one writer, which builds the tar under a temporary name and
 * renames it when complete. A snapshot folder is likewise filled under a dot name and renamed
 * last, and the lookups refuse dot names, so they don't show half-made or half-deleted snapshots.
 * The store keeps nothing in memory but its directory path; each operation reads the disk afresh.
 */
#include <orl/ContainerListing.h>
#include <orl/ContainerSnapshots.h>
#include <orl/HostFileManager.h>

#include "hostfs/TarArchive.h"
#include "platform/ScopedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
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

constexpr const char *kArchiveName = "container.tar.zst";
constexpr const char *kInfoName = "Info.plist";

// Eight bytes make 16 hex digits, which with the closing NUL fill `text` exactly. Without
// getrandom() the process id is mixed into the low bits, so that two processes with the same
// random() sequence still differ.
std::string randomHex() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value)
        value = uint64_t(::random()) << 20 ^ uint64_t(::getpid());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Time 0 with "%Y%m%dT%H%M%SZ" gives "19700101T000000Z". The formats used here need at most 20
// characters of the 64.
std::string utcText(time_t t, const char *format) {
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// The second part of a container's path also serves as its identifier and as the archive's top
// folder, so such a path must not end in a slash: "/c/a/" would give an empty name.
std::pair<std::string, std::string> splitPath(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// mkdir -p with mode 0700 for what is made.
bool makeFolders(const std::string &path, ErrorRef *error) {
    return HostFileManager::defaultManager()->createDirectory(path, true, ownerOnlyFolder(), error);
}

// Writes the tar of the container folder open as `folder` to the new file `name` in `outFolder`
// through a hidden temporary, synchronized and renamed into place without replacing anything.
bool writeArchiveFile(int folder, const std::string &containerPath, const std::string &identifier,
                      int outFolder, const std::string &outFolderPath, const std::string &name,
                      const TransferProgress &progress, TransferStats *stats, ErrorRef *error) {
    // Lies in the output's own folder so that the final rename stays on one file system; the
    // random part keeps two writers of the same output apart.
    const std::string temporary = "." + name + ".partial-" + randomHex();
    const std::string outputPath = outFolderPath + "/" + name;
    ScopedDescriptor out(
        ::openat(outFolder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return storeError(error, HostError::posix(errno, "cannot make", outputPath));
    tar::WriteStats written;
    bool ok = tar::writeTree(folder, containerPath, identifier, out.get(), progress, &written, error);
    // Contents are synchronized before the rename, so the final name does not stand for data a
    // crash could lose. Each step runs only while `ok` holds, which keeps the first error.
    if (ok && ::fsync(out.get()) != 0)
        ok = storeError(error, HostError::posix(errno, "cannot synchronize", outputPath));
    // An existing output is noticed only here, after the whole tar was written, but in one step
    // with the rename, so a file that appeared meanwhile is not overwritten either. It gets a host
    // error of its own, while other failures are reported as POSIX errors.
    if (ok && ::renameat2(outFolder, temporary.c_str(), outFolder, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ok = err == EEXIST ? storeError(error, HostError::withDescription(kHostErrorDomain, 516,
                                                                          "\"" + outputPath + "\" exists"))
                           : storeError(error, HostError::posix(err, "cannot rename into", outputPath));
    }
    // O_EXCL made sure that the temporary is this call's own file, so it can be unlinked by name.
    if (!ok) {
        ::unlinkat(outFolder, temporary.c_str(), 0);
        return false;
    }
    ::fsync(outFolder);
    if (stats) *stats = {written.entries, written.bytes, written.skipped};
    return true;
}

// O_NOFOLLOW refuses a link only as the last component; links earlier in the path are followed. On
// failure the error is stored and the returned descriptor is invalid, which callers test with
// valid().
ScopedDescriptor openContainer(const std::string &containerPath, ErrorRef *error) {
    ScopedDescriptor fd(::open(containerPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) storeError(error, HostError::posix(errno, "cannot open the container", containerPath));
    return fd;
}

// Gives nullopt without an error when the folder has no readable property list or no identifier in
// it, so list() can pass over stray folders. The archive itself is not checked: `archivePath` may
// name a file that is gone.
std::optional<SnapshotInfo> readInfo(const std::string &folder, const std::string &name) {
    auto value = PropertyList::fromFile(folder + "/" + kInfoName);
    if (!value || !value->asDictionary()) return std::nullopt;
    const PlistDictionary &d = *value->asDictionary();
    // A missing key and a value of another type both read as the empty string.
    auto text = [&](const char *key) {
        const PlistValue *v = d.find(key);
        return v && v->asString() ? *v->asString() : std::string();
    };
    // Missing, negative and non-integer values read as 0. Without the sign test a stored -1 would
    // turn into the largest uint64_t.
    auto number = [&](const char *key) {
        const PlistValue *v = d.find(key);
        auto n = v ? v->asInteger() : std::nullopt;
        return n && *n > 0 ? uint64_t(*n) : uint64_t(0);
    };
    SnapshotInfo info;
    info.name = name;
    info.folder = folder;
    info.archivePath = folder + "/" + kArchiveName;
    info.identifier = text("Identifier");
    info.created = text("Created");
    info.home = text("Home");
    info.containerPath = text("ContainerPath");
    info.dataBytes = number("DataBytes");
    info.archiveBytes = number("ArchiveBytes");
    info.compressedBytes = number("CompressedBytes");
    info.entries = number("Entries");
    if (const PlistValue *m = d.find("Metadata"); m && m->asDictionary()) info.metadata = *m->asDictionary();
    // The identifier is the one key that must be there; others fall back to empty, 0 or unset.
    if (info.identifier.empty()) return std::nullopt;
    return info;
}

// Names are appended to the store's path, so a slash, "." or ".." must not get through. Refusing a
// leading dot also hides the ".partial" and ".forgotten-" folders. An embedded NUL would cut the
// name short in system calls, which would then act on another item than the one checked.
bool validName(const std::string &name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() < 250;
}

} // namespace

// The output's folder must exist already, and an existing output file makes the export fail.
bool exportContainer(const std::string &containerPath, const std::string &outputPath,
                     const TransferProgress &progress, TransferStats *stats, ErrorRef *error) {
    ScopedDescriptor folder = openContainer(containerPath, error);
    if (!folder.valid()) return false;
    const auto [outFolderPath, name] = splitPath(outputPath);
    ScopedDescriptor outFolder(::open(outFolderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!outFolder.valid()) return storeError(error, HostError::posix(errno, "cannot open", outFolderPath));
    // importContainer() takes this top folder's name as the identifier unless its caller gives
    // another.
    const std::string identifier = splitPath(containerPath).second;
    return writeArchiveFile(folder.get(), containerPath, identifier, outFolder.get(), outFolderPath, name,
                            progress, stats, error);
}

// A relative or empty XDG_STATE_HOME is ignored, as it would make the store depend on the working
// directory. "/s" gives "/s/orl-containers/snapshots".
std::string ContainerSnapshots::defaultDirectory() {
    const char *state = std::getenv("XDG_STATE_HOME");
    std::string base = state && state[0] == '/' ? std::string(state) : userHomeDirectory() + "/.local/state";
    return base + "/orl-containers/snapshots";
}

ContainerSnapshots::ContainerSnapshots(std::string directory) : _directory(std::move(directory)) {}

// Opening the container comes first, so a wrong path fails before the store's folders are made.
// From the moment the partial folder exists, each failing return must go through discard().
std::optional<SnapshotInfo> ContainerSnapshots::save(const std::string &containerPath,
                                                     const std::string &homeDirectory,
                                                     const TransferProgress &progress, ErrorRef *error) {
    ScopedDescriptor container = openContainer(containerPath, error);
    if (!container.valid()) return std::nullopt;
    if (!makeFolders(_directory, error)) return std::nullopt;
    ScopedDescriptor store(::open(_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store.valid()) {
        storeError(error, HostError::posix(errno, "cannot open", _directory));
        return std::nullopt;
    }
    const std::string identifier = splitPath(containerPath).second;
    // Read once, so that the folder's name and the "Created" text show the same second.
    const time_t now = ::time(nullptr);
    const std::string stem = identifier + "@" + utcText(now, "%Y%m%dT%H%M%SZ");
    // The snapshot's folder, made exclusively under its hidden partial name.
    std::string name;
    // Saves within one second get numbers: "a@20240102T030405Z", then the same with "-2", up to
    // "-999". A candidate is passed over when a finished snapshot has it or when mkdirat() finds
    // its partial folder, which belongs to a save still running or broken off. Other mkdirat()
    // errors end the search, since another number would not help.
    for (int n = 1; n < 1000 && name.empty(); ++n) {
        const std::string candidate = n == 1 ? stem : stem + "-" + std::to_string(n);
        struct stat st;
        if (::fstatat(store.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (::mkdirat(store.get(), ("." + candidate + ".partial").c_str(), 0700) == 0)
            name = candidate;
        else if (errno != EEXIST) {
            storeError(error, HostError::posix(errno, "cannot make a snapshot in", _directory));
            return std::nullopt;
        }
    }
    if (name.empty()) {
        storeError(error, HostError::posix(EEXIST, "cannot name a snapshot in", _directory));
        return std::nullopt;
    }
    const std::string partial = "." + name + ".partial";
    const std::string partialPath = _directory + "/" + partial;
    // Removes the partial folder with whatever it holds; a failure here is dropped so that the
    // original error reaches the caller.
    auto discard = [&] {
        ErrorRef ignored;
        HostFileManager::defaultManager()->removeItemAt({store.get(), partial, partialPath}, &ignored);
    };
    ScopedDescriptor folder(
        ::openat(store.get(), partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        storeError(error, HostError::posix(errno, "cannot open", partialPath));
        discard();
        return std::nullopt;
    }

    TransferStats stats;
    if (!writeArchiveFile(container.get(), containerPath, identifier, folder.get(), partialPath, kArchiveName,
                          progress, &stats, error)) {
        discard();
        return std::nullopt;
    }
    // The paths already carry the final name although the folder is still the partial one; they
    // become true with the rename below, and the caller receives them only after it.
    SnapshotInfo info;
    info.name = name;
    info.folder = _directory + "/" + name;
    info.archivePath = info.folder + "/" + kArchiveName;
    info.identifier = identifier;
    info.created = utcText(now, "%Y-%m-%dT%H:%M:%SZ");
    info.home = homeDirectory;
    info.containerPath = containerPath;
    info.entries = stats.entries;
    // The sizes are extras: when a folder can't be measured, for example because the container has
    // no "OldData", the field keeps its default and the save goes on.
    if (auto size = measureTree(containerPath + "/Data")) info.dataBytes = size->bytes;
    if (auto size = measureTree(containerPath + "/OldData")) info.archiveBytes = size->bytes;
    struct stat st;
    if (::fstatat(folder.get(), kArchiveName, &st, 0) == 0) info.compressedBytes = uint64_t(st.st_size);
    // A container without a readable Container.plist is still saved; `metadata` then stays unset
    // and the "Metadata" key is left out.
    if (auto m = PropertyList::fromFile(containerPath + "/Container.plist"); m && m->asDictionary())
        info.metadata = *m->asDictionary();

    // readInfo() looks these keys up by the same spelling, so a key must be changed in both
    // places. Without "Identifier" the snapshot would no longer be listed or found.
    PlistDictionary d{{"Identifier", PlistValue(info.identifier)},
                      {"Created", PlistValue(info.created)},
                      {"Home", PlistValue(info.home)},
                      {"ContainerPath", PlistValue(info.containerPath)},
                      {"DataBytes", PlistValue(info.dataBytes)},
                      {"ArchiveBytes", PlistValue(info.archiveBytes)},
                      {"CompressedBytes", PlistValue(info.compressedBytes)},
                      {"Entries", PlistValue(info.entries)}};
    if (info.metadata) d.set("Metadata", PlistValue(*info.metadata));
    auto bytes = PropertyList::toData(PlistValue(std::move(d)), PlistFormat::XML, error);
    bool ok = bool(bytes);
    if (ok) {
        ScopedDescriptor out(
            ::openat(folder.get(), kInfoName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // A short write counts as a failure, since a cut-off property list would make the snapshot
        // unreadable. It need not set errno, hence EIO when that is 0.
        ok = out.valid() && ::write(out.get(), bytes->data(), bytes->size()) == ssize_t(bytes->size()) &&
             ::fsync(out.get()) == 0;
        if (!ok)
            storeError(error,
                       HostError::posix(errno ? errno : EIO, "cannot write", info.folder + "/" + kInfoName));
    }
    // This rename publishes the snapshot, so it must come after both files are written and
    // synchronized. If another save took the name since the search above, it fails and this
    // snapshot is discarded.
    if (ok && ::renameat2(store.get(), partial.c_str(), store.get(), name.c_str(), RENAME_NOREPLACE) != 0)
        ok = storeError(error, HostError::posix(errno, "cannot rename into", info.folder));
    if (!ok) {
        discard();
        return std::nullopt;
    }
    ::fsync(store.get());
    return info;
}

// A store that was never made gives an empty list, not an error. Folders that readInfo() can't
// read are left out silently.
std::optional<std::vector<SnapshotInfo>>
ContainerSnapshots::list(const std::optional<std::string> &identifier, ErrorRef *error) const {
    std::vector<SnapshotInfo> out;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(_directory.c_str()), ::closedir);
    if (!dir) {
        if (errno == ENOENT) return out;
        storeError(error, HostError::posix(errno, "cannot list", _directory));
        return std::nullopt;
    }
    while (struct dirent *e = ::readdir(dir.get())) {
        if (!validName(e->d_name)) continue;
        auto info = readInfo(_directory + "/" + e->d_name, e->d_name);
        if (!info || (identifier && info->identifier != *identifier)) continue;
        out.push_back(std::move(*info));
    }
    // "Created" has a fixed width with the year first, so comparing the texts orders by time.
    // Names settle ties as text, which puts "-10" before "-2" within one second.
    std::sort(out.begin(), out.end(), [](const SnapshotInfo &a, const SnapshotInfo &b) {
        return a.created != b.created ? a.created < b.created : a.name < b.name;
    });
    return out;
}

// A name that validName() refuses never reaches the disk and gives the same ENOENT error as a
// snapshot that isn't there.
std::optional<SnapshotInfo> ContainerSnapshots::find(const std::string &name, ErrorRef *error) const {
    std::optional<SnapshotInfo> info;
    if (validName(name)) info = readInfo(_directory + "/" + name, name);
    if (!info)
        storeError(error, HostError::withDescription(kPOSIXErrorDomain, ENOENT,
                                                     "no snapshot named \"" + name + "\""));
    return info;
}

// The lookup makes sure that the name is a real snapshot with a readable property list, so another
// folder in the store can't be deleted through this call.
bool ContainerSnapshots::forget(const std::string &name, ErrorRef *error) {
    if (!find(name, error)) return false;
    ScopedDescriptor store(::open(_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store.valid()) return storeError(error, HostError::posix(errno, "cannot open", _directory));
    // Once renamed, the snapshot is gone for list() and find(), even if the removal then fails and
    // leaves a remainder under the hidden name.
    const std::string hidden = "." + name + ".forgotten-" + randomHex();
    if (::renameat2(store.get(), name.c_str(), store.get(), hidden.c_str(), RENAME_NOREPLACE) != 0)
        return storeError(error, HostError::posix(errno, "cannot remove", _directory + "/" + name));
    const std::string hiddenPath = _directory + "/" + hidden;
    return HostFileManager::defaultManager()->removeItemAt({store.get(), hidden, hiddenPath}, error);
}

} // namespace orl
