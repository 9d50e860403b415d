// Snapshots, export and import of whole containers: a container directory (its "Container.plist",
// "Data" and "OldData") as one zstd-compressed tar file whose entries lie below one top folder
// named by the container identifier.
//
// ContainerSnapshots is the user's snapshot store, a folder (by default
// $XDG_STATE_HOME/orl-containers/snapshots, else ~/.local/state/orl-containers/snapshots of the
// user running the process, whatever home is worked on) holding one folder per snapshot, named
// "<identifier>@<UTC time as YYYYMMDDTHHMMSSZ>" (with "-2", "-3", ... when taken within one
// second), with "container.tar.zst" and "Info.plist" (keys "Identifier", "Created" (ISO 8601 UTC),
// "Home", "ContainerPath", "DataBytes", "ArchiveBytes", "CompressedBytes", "Entries" and, when the
// container's metadata could be read, "Metadata"). A snapshot is written as "<name>.partial" and
// renamed into place complete (its file synchronized first), so the store never shows a half-made one.
//
// Import (importContainer) treats the archive as hostile (see hostfs/TarArchive.h for the rules):
// it extracts into a new hidden folder ".orl-import-<random>" beside the containers, checks that
// the result is a container ("Container.plist" or a legacy "Identity", and a "Data" folder),
// synchronizes the file system (unless asked not to) and only then renames it into place; an existing
// container is replaced only when asked for, after it was saved as a snapshot, by one exchange of the two
// folders. A failure leaves no trace but the error.
//
// Thread-safety: reentrant; a store object may be used from one thread at a time. Two processes
// saving at once get different snapshot names (the folders are made exclusively).
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/PropertyList.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orl {

// Called now and then with the bytes of file contents and the entries handled so far.
using TransferProgress = std::function<void(uint64_t bytes, uint64_t entries)>;

// A saved snapshot, as its info file records it.
struct SnapshotInfo {
    std::string name;          // "<identifier>@<stamp>"
    std::string folder;        // the snapshot's folder in the store
    std::string archivePath;   // folder/"container.tar.zst"
    std::string identifier;    // the container identifier
    std::string created;       // ISO 8601 UTC, "2027-01-03T01:24:00Z"
    std::string home;          // the home (or persona volume) the container lay in
    std::string containerPath; // the container directory it was saved from
    // The sizes of Data and OldData, of the compressed file, and the number of entries in it.
    uint64_t dataBytes = 0, archiveBytes = 0, compressedBytes = 0, entries = 0;
    std::optional<PlistDictionary> metadata; // the container's "Container.plist"
};

// What an export or a save wrote.
struct TransferStats {
    uint64_t entries = 0; // files, folders and links
    uint64_t bytes = 0;   // file contents
    uint64_t skipped = 0; // items neither files, folders nor links (not exported)
};

// Writes the container directory `containerPath` to the new file `outputPath` (its folder must
// exist) as a compressed tar. The file is written as a hidden temporary beside it, synchronized,
// and renamed into place only when complete. Fails with host-domain code 516 when `outputPath`
// exists, with the POSIX error of opening the container (ENOENT: no container), and with the
// writer's errors; no file is left behind.
ORL_EXPORT bool exportContainer(const std::string &containerPath, const std::string &outputPath,
                                const TransferProgress &progress = {}, TransferStats *stats = nullptr,
                                ErrorRef *error = nullptr);

// A store of snapshots: whole containers saved as compressed tar files with an info file each.
class ORL_EXPORT ContainerSnapshots {
  public:
    // The default store's folder (not made).
    static std::string defaultDirectory();
    // A store in `directory` (made, mode 0700, on the first save).
    explicit ContainerSnapshots(std::string directory = defaultDirectory());

    // The store's folder.
    const std::string &directory() const { return _directory; }

    // Saves the container directory `containerPath` (found in `homeDirectory`, recorded as
    // "Home"). Fails as exportContainer, or with the error of making the store or writing the info.
    std::optional<SnapshotInfo> save(const std::string &containerPath, const std::string &homeDirectory,
                                     const TransferProgress &progress = {}, ErrorRef *error = nullptr);
    // The snapshots, oldest first; with an identifier only its ones. A missing store is empty;
    // snapshots whose info cannot be read are left out.
    std::optional<std::vector<SnapshotInfo>> list(const std::optional<std::string> &identifier = std::nullopt,
                                                  ErrorRef *error = nullptr) const;
    // The snapshot named `name`; fails with POSIX ENOENT "no snapshot named "<name>"" (also for a
    // name that holds a "/" or begins with ".").
    std::optional<SnapshotInfo> find(const std::string &name, ErrorRef *error = nullptr) const;
    // Removes the snapshot `name` (renamed out of the way, then removed without following links).
    bool forget(const std::string &name, ErrorRef *error = nullptr);

  private:
    std::string _directory;
};

// The limits an import holds an archive to.
struct ImportLimits {
    uint64_t maxTotalBytes = uint64_t(1) << 40; // 1 TiB of file contents
    uint64_t maxEntrySize = uint64_t(1) << 38;  // 256 GiB one file
    uint64_t maxEntries = 10'000'000;           // entries of the archive
};

// How an import goes.
struct ImportOptions {
    std::optional<std::string> identifier;   // import as this container identifier, not the archive's
    bool replace = false;                    // replace an existing container (saved as a snapshot first)
    ContainerSnapshots *snapshots = nullptr; // where the replaced container is saved (required with replace)
    ImportLimits limits;                     // what the archive is held to
    TransferProgress progress;               // hears the bytes and entries handled
    // Synchronize the file system (syncfs) before the container is renamed into place, so that a
    // crash cannot leave an imported container whose files are not on disk. Without it a crash
    // may; the archive itself is never changed, so it can be imported again.
    bool synchronize = true;
};

// What an import made.
struct ImportResult {
    std::string identifier;    // the container identifier imported as
    std::string containerPath; // the new container directory
    uint64_t entries = 0;      // entries made
    uint64_t bytes = 0;        // bytes of file contents written
    // Links not made because they lead out of the container: path below it, target.
    std::vector<std::pair<std::string, std::string>> droppedLinks;
    std::optional<SnapshotInfo> replaced; // the snapshot of the container that was replaced
};

// Imports the archive file `archivePath` as a container of `homeDirectory` (or the persona
// volume). Fails, leaving nothing behind, with the extraction's refusal (POSIX 100022 "refused
// archive entry ..."), with POSIX 100022 "not a container archive: <reason>" or "invalid container
// identifier "<id>"", with POSIX EEXIST "a container exists at <path>" when there is one and
// `replace` is not set, with the snapshot's error when the container to be replaced cannot be
// saved, and with the POSIX error of a failed call.
ORL_EXPORT std::optional<ImportResult> importContainer(const std::string &archivePath,
                                                       const std::optional<std::string> &homeDirectory,
                                                       const ImportOptions &options,
                                                       ErrorRef *error = nullptr);

} // namespace orl
