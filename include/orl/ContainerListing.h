// The containers that exist under a home directory (or the enterprise persona's volume), and the
// group containers of that home: what `orlctl list` shows.
//
// listContainers reads the entries of base/"Library/Containers" and opens each one read-only, as
// ORLContainer::containerForAppSigningId would (nothing is written, except that opening moves a
// "Data" entry that is not a folder out of the way). A container that does not open is still
// listed, with the opening's error. Sizes, when asked for, are counted in one pass from
// descriptors (openat with O_NOFOLLOW, fstatat without following): a symbolic link counts as
// itself, never as what it leads to, and a file with several names inside one tree counts once.
//
// Thread-safety: reentrant; may be called from any thread.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/PropertyList.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orl {

// What a folder tree holds.
struct TreeSize {
    uint64_t bytes = 0;     // the sizes of the files and links (st_size)
    uint64_t allocated = 0; // the blocks they and the folders take (st_blocks * 512)
    uint64_t items = 0;     // files, folders, links and other items below the top folder
};

// The state of a container's migration from the real home, from the metadata's "MigrationState":
// absent means finished; "pending" and "skipped" as written; any other value Unknown.
enum class MigrationState { Finished, Pending, Skipped, Unknown };
ORL_EXPORT const char *migrationStateName(MigrationState state); // "finished", "pending", ...

// One container of a home, as listContainers finds it.
struct ContainerSummary {
    std::string identifier; // the folder's name in Library/Containers
    // The container directory, its "Container.plist" and its "Data".
    std::string containerPath, metadataPath, dataPath;
    ErrorRef openError;           // set when the container did not open; the fields below are then empty
    uint64_t version = 0;         // the recorded layout version
    uint64_t currentVersion = 0;  // the schema's current version
    bool hasLatestSchema = false; // version == currentVersion
    bool legacy = false;          // a container without "Container.plist"
    MigrationState migrationState = MigrationState::Finished; // whether its migration finished
    size_t requirementCount = 0;                              // the ACL's requirements
    // The first requirement in short: "SHA256:<first 8 hex of the signer key's fingerprint>" or
    // "ad-hoc:<first 8 hex of the code digest>", with " +N" for N further ones; "none" when the
    // ACL is empty.
    std::string owner;
    std::optional<TreeSize> dataSize;    // with sizes: Data
    std::optional<TreeSize> archiveSize; // with sizes: OldData (zero when there is none)
    ErrorRef sizeError;                  // set when a size could not be counted
};

// One group container of a home.
struct GroupContainerSummary {
    std::string groupIdentifier;  // the application group identifier
    std::string path;             // the group container's directory
    std::optional<TreeSize> size; // with sizes: its contents
    ErrorRef sizeError;           // set when the size could not be counted
};

// Every container under currentPersonaOrHomeDirectoryOverride(homeDirectory), sorted by
// identifier; entries that are not folders, and names beginning with ".", are not containers.
// No "Library/Containers" folder: an empty list. Fails with the POSIX error of opening or
// reading that folder, and with POSIX 100022 "no home directory" without a base.
ORL_EXPORT std::optional<std::vector<ContainerSummary>>
listContainers(const std::optional<std::string> &homeDirectory, bool withSizes, ErrorRef *error = nullptr);

// The summary of one container directory (as listContainers makes them).
ORL_EXPORT ContainerSummary summarizeContainer(const std::optional<std::string> &homeDirectory,
                                               const std::string &containerPath, bool withSizes);

// Every folder in homeDirectory/"Library/Group Containers", sorted by name. Fails as above.
ORL_EXPORT std::optional<std::vector<GroupContainerSummary>>
listGroupContainers(const std::string &homeDirectory, bool withSizes, ErrorRef *error = nullptr);

// The size of the tree at `path` (not following a final link; a missing item is an empty tree),
// counted as described above. Fails with the POSIX error of a folder that cannot be opened or read.
ORL_EXPORT std::optional<TreeSize> measureTree(const std::string &path, ErrorRef *error = nullptr);
// The same below the folder open as `folder` (`path` names it in error texts).
ORL_EXPORT std::optional<TreeSize> measureTreeAt(int folder, const std::string &path,
                                                 ErrorRef *error = nullptr);

} // namespace orl
