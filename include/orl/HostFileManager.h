// HostFileManager: the platform's file manager. The container file manager (which repairs
// permissions and retries) derives from it and overrides the operations that can be denied.
//
// Every failing operation returns false or an absent result and, when the caller gave an error
// out-parameter, stores an error of the host domain (orl::kHostErrorDomain) whose code says what
// went wrong (4 or 260 no such file, 256 unknown read error or not a symbolic link, 257 read not
// permitted, 512 unknown write error, 513 write not permitted, 514 invalid file name, 516 file
// exists, 640 out of space, 642 read-only volume), whose user information holds a description and
// the file path, and whose underlying error is the POSIX error of the failed call.
//
// Thread-safety: the default manager has no mutable state; every operation may be called from any
// thread. Subclasses say what they add.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/URL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orl {

enum class FileType { Regular, Directory, SymbolicLink, Socket, CharacterSpecial, BlockSpecial, FIFO, Unknown };

// Attributes of an item (a final symbolic link is not followed). For setAttributes only the
// fields that are present are applied: permissions, owner, group, modification date, and the
// immutable and append-only flags.
struct FileAttributes {
    std::optional<FileType> type;
    std::optional<mode_t> posixPermissions; // the permission bits (07777)
    std::optional<uid_t> ownerAccountID;
    std::optional<gid_t> groupOwnerAccountID;
    std::optional<uint64_t> size;
    std::optional<double> modificationDate;   // seconds since the Unix epoch
    std::optional<double> statusChangeDate;   // seconds since the Unix epoch (read only)
    std::optional<bool> immutable;            // the immutable inode flag
    std::optional<bool> appendOnly;           // the append-only inode flag
    std::optional<uint64_t> systemFileNumber; // inode (read only)
    std::optional<uint64_t> deviceIdentifier; // device (read only)
    std::optional<uint64_t> referenceCount;   // link count (read only)
};

// Standard-directory kinds. The numbers are stable and are what callers pass.
enum SearchPathDirectory : unsigned {
    kApplicationDirectory = 1,
    kDemoApplicationDirectory = 2,
    kDeveloperApplicationDirectory = 3,
    kAdminApplicationDirectory = 4,
    kLibraryDirectory = 5,
    kDeveloperDirectory = 6,
    kDocumentationDirectory = 8,
    kDocumentDirectory = 9,
    kAutosavedInformationDirectory = 11,
    kDesktopDirectory = 12,
    kCachesDirectory = 13,
    kApplicationSupportDirectory = 14,
    kDownloadsDirectory = 15,
    kInputMethodsDirectory = 16,
    kMoviesDirectory = 17,
    kMusicDirectory = 18,
    kPicturesDirectory = 19,
    kSharedPublicDirectory = 21,
    kPreferencePanesDirectory = 22,
    kAllApplicationsDirectory = 100,
    kAllLibrariesDirectory = 101,
    kUserHomeDirectory = 103,
};

// Domain masks.
enum SearchPathDomainMask : unsigned {
    kUserDomainMask = 1,
    kUserHomeSearchMask = 0x10000,
};

// The process's home directory: $HOME when set and absolute, else the account database's entry.
ORL_EXPORT std::string HostHomeDirectory();
// The temporary directory: $TMPDIR when set and absolute, else "/tmp". No trailing slash.
ORL_EXPORT std::string HostTemporaryDirectory();
// The standard-directory search: the paths of `kind` in the domains of `mask`. With kind 103 and
// mask 0x10000 (or 1) it yields the user's home directory; "~" is expanded when `expandTilde`.
// An unknown kind or mask yields an empty list.
ORL_EXPORT std::vector<std::string> HostSearchPathForDirectories(unsigned kind, unsigned mask, bool expandTilde);

class ORL_EXPORT HostFileManager {
  public:
    HostFileManager();
    virtual ~HostFileManager();

    // The shared default file manager.
    static std::shared_ptr<HostFileManager> defaultManager();

    // Moves an item; never replaces an existing destination (code 516). Across file systems the
    // item is copied and the source removed.
    virtual bool moveItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr);
    virtual bool moveItem(const URL &src, const URL &dst, ErrorRef *error = nullptr);
    // Copies an item recursively, keeping modes, times, extended attributes and symbolic links;
    // never replaces an existing destination (code 516).
    virtual bool copyItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr);
    virtual bool copyItem(const URL &src, const URL &dst, ErrorRef *error = nullptr);
    // Makes a hard link; never replaces an existing destination (code 516).
    virtual bool linkItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr);
    virtual bool linkItem(const URL &src, const URL &dst, ErrorRef *error = nullptr);
    // Removes an item and, for a directory, everything below it, never following links.
    virtual bool removeItem(const std::string &path, ErrorRef *error = nullptr);
    virtual bool removeItem(const URL &url, ErrorRef *error = nullptr);
    // Creates a directory (and its missing parents when `withIntermediateDirectories`), applying
    // the given attributes to the directories it creates. An existing directory is success only
    // with `withIntermediateDirectories`.
    virtual bool createDirectory(const std::string &path, bool withIntermediateDirectories,
                                 const std::optional<FileAttributes> &attributes, ErrorRef *error = nullptr);
    // Creates a symbolic link at `path` whose target text is `destination`.
    virtual bool createSymbolicLink(const std::string &path, const std::string &destination,
                                    ErrorRef *error = nullptr);
    // The target text of a symbolic link; code 256 when the item is not a link.
    virtual std::optional<std::string> destinationOfSymbolicLink(const std::string &path,
                                                                 ErrorRef *error = nullptr);
    // Attributes of an item; a final symbolic link is not followed (a dangling link is present).
    virtual std::optional<FileAttributes> attributesOfItem(const std::string &path, ErrorRef *error = nullptr);
    virtual bool setAttributes(const FileAttributes &attributes, const std::string &path,
                               ErrorRef *error = nullptr);
    // Entry names of a directory (not paths), without "." and "..", in no particular order.
    virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string &path,
                                                                        ErrorRef *error = nullptr);
    // Whether an item exists (following links), and whether it is a directory.
    virtual bool fileExists(const std::string &path, bool *isDirectory = nullptr);
    // Reads a whole file.
    virtual std::optional<std::vector<uint8_t>> contentsAtPath(const std::string &path, ErrorRef *error = nullptr);

    // A standard directory of the user domain (mask 1) for the process's home directory, made
    // when `create` is true. Other masks, or an unknown kind, fail with code 4.
    virtual std::optional<URL> urlForDirectory(unsigned kind, unsigned mask, const std::optional<URL> &appropriateFor,
                                               bool create, ErrorRef *error = nullptr);
    // The standard directories of `kind` in the domains of `mask`; empty when there are none.
    virtual std::vector<URL> urlsForDirectory(unsigned kind, unsigned mask);

    // The file-system representation of a path (its bytes), and back.
    std::string fileSystemRepresentation(const std::string &path) const;
    std::string stringWithFileSystemRepresentation(const char *bytes, size_t length) const;

    // The home directory that the standard-directory lookups of the user domain use. The default
    // manager uses the process's home directory.
    virtual std::string homeDirectoryForLookups() const;
};

// The standard directory of `kind` for home `home` in the user domain, or absent for a kind that
// has none. Shared by the default manager and by subclasses that answer for another home.
ORL_EXPORT std::optional<std::string> standardUserDirectory(unsigned kind, const std::string &home);

} // namespace orl
