// HostFileManager: the platform's file manager. The container file manager (which repairs
// permissions and retries) derives from it and overrides the operations that can be denied.
//
// Every failing operation returns false or an absent result and, when the caller gave an error
// out-parameter, stores an error of the host domain (orl::kHostErrorDomain) whose code says what
// went wrong (4 or 260 no such file, 256 unknown read error or not a symbolic link, 257 read not
// permitted, 512 unknown write error, 513 write not permitted, 514 invalid file name, 516 file
// exists, 640 out of space, 642 read-only volume), whose user information holds a description and
// the file path, and whose underlying error (kUnderlyingErrorKey) is the POSIX error of the failed
// call with its real errno. One table makes the code from the errno and the kind of access:
//  - a missing item is 260 for the operations that read contents (contentsOfFile,
//    destinationOfSymbolicLink, contentsOfDirectory, HostFileHandle::fileHandleForReadingFromURL)
//    and 4 for every other operation (move, copy, link, remove, attributes, set attributes,
//    create directory or link);
//  - EACCES and EPERM are 257 where the failing step reads or examines (the copy's source side,
//    attributesOfItem, the reading operations) and 513 where it changes the file system;
//  - EEXIST 516; on writing ENAMETOOLONG and EILSEQ 514, ENOSPC and EDQUOT 640, EROFS 642;
//  - anything else 256 when reading or examining, 512 when writing.
// A path containing a NUL byte is refused before any system call (EILSEQ: 514 when writing).
// Trailing slashes are dropped from the paths that name the item acted on, so "link/" is the link
// itself and never its target.
//
// Naming: every operation on an item is named after what it does (moveItem, contentsOfFile,
// attributesOfItem), takes the item first and comes in two forms, a path and a file URL. A URL
// that is not a file URL fails with EINVAL (512 when writing, 256 when reading) before any system
// call (fileExists answers false); otherwise the URL form runs the path form with the URL's path.
// A subclass overrides the path forms (and brings the URL forms into scope with a
// using-declaration); move, copy, link and remove also have virtual URL forms, which run the
// host's own path form.
//
// Thread-safety: the default manager has no mutable state; every operation may be called from any
// thread. Subclasses say what they add.
#pragma once

#include <orl/Export.h>
#include <orl/HomeDirectory.h>
#include <orl/HostError.h>
#include <orl/URL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orl {

// The type of a file-system item.
enum class FileType {
    Regular,
    Directory,
    SymbolicLink,
    Socket,
    CharacterSpecial,
    BlockSpecial,
    FIFO,
    Unknown
};

// Attributes of an item (a final symbolic link is not followed). For setAttributes only the
// fields that are present are applied: permissions, owner, group, modification date, and the
// immutable and append-only flags.
struct FileAttributes {
    std::optional<FileType> type;             // the item's type (read only)
    std::optional<mode_t> posixPermissions;   // the permission bits (07777)
    std::optional<uid_t> ownerAccountID;      // the owner's user id
    std::optional<gid_t> groupOwnerAccountID; // the group id
    std::optional<uint64_t> size;             // the size in bytes (read only)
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

// The standard-directory search: the paths of `kind` in the domains of `mask`, for the process's
// home directory. The user domain (1) and the user-home search mask (0x10000) give
// standardUserDirectory(kind, processHomeDirectory()); with kind 103 that is the home directory
// itself. Without `expandTilde` a path in the home directory is written with "~" ("~",
// "~/Library"). An unknown kind, another mask or no home directory yields an empty list.
ORL_EXPORT std::vector<std::string> searchPathForDirectories(unsigned kind, unsigned mask, bool expandTilde);

// An item named by an open folder and a name in it, for the descriptor forms of HostFileManager:
// `folder` is a directory descriptor (O_PATH is enough), `name` one component in that folder (no
// "/", not "." or ".."), and `path` the item's path, used only in error texts. Holds references:
// build it where it is passed.
struct ItemAt {
    int folder;              // the folder's descriptor
    const std::string &name; // the item's name in it
    const std::string &path; // the item's whole path, for messages and diagnostics
};

} // namespace orl

class HostFileHandle;
class ORLContainer;
namespace orl {
class ContainerRun;
class RunDescriptors;
} // namespace orl

class ORL_EXPORT HostFileManager {
  public:
    HostFileManager();
    virtual ~HostFileManager();

    // The shared default file manager; it lives until the process ends, exit-time code included.
    static std::shared_ptr<HostFileManager> defaultManager();

    // Moves an item (renameat2 with RENAME_NOREPLACE); never replaces an existing destination,
    // not even a dangling link (516, the source stays). A missing source is 4. Across file systems
    // the item is copied (as copyItem) and the source then removed; when that removal fails, the
    // complete copy stays at the destination and the removal's error is reported.
    virtual bool moveItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr);
    virtual bool moveItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error = nullptr);
    // Copies an item recursively, keeping modes, times (nanoseconds), extended attributes, owners
    // when running as root, and symbolic links as links (never followed, also when the item itself
    // is a link). Never replaces an existing destination (516). A missing source is 4, an
    // unreadable one 257, a destination that cannot be written 513. On failure what was made of
    // the destination is removed again. A directory is never copied into itself (512).
    virtual bool copyItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr);
    virtual bool copyItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error = nullptr);
    // Makes a hard link at `dst` to `src` (a link to `src` itself when it is a symbolic link);
    // never replaces an existing destination (516). A missing source is 4.
    virtual bool linkItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr);
    virtual bool linkItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error = nullptr);
    // Removes an item and, for a directory, everything below it, never following links: a link
    // to a directory is removed as a link and its target stays. A missing item is 4. Stops at the
    // first item that cannot be removed (513 when denied); what was removed stays removed.
    virtual bool removeItem(const std::string &path, ErrorRef *error = nullptr);
    virtual bool removeItem(const orl::URL &url, ErrorRef *error = nullptr);
    // Creates a directory (and its missing parents when `withIntermediateDirectories`), applying
    // the given attributes to every directory it creates (none: mode 0777 less the umask).
    // An existing directory is success only with `withIntermediateDirectories` (its attributes
    // are then left alone); without it, it is 516. A non-directory at `path` is 516; a
    // non-directory in place of a parent is 512 (ENOTDIR underneath); a missing parent without
    // `withIntermediateDirectories` is 4. Parents made before a failure stay.
    virtual bool createDirectory(const std::string &path, bool withIntermediateDirectories,
                                 const std::optional<orl::FileAttributes> &attributes,
                                 ErrorRef *error = nullptr);
    bool createDirectory(const orl::URL &url, bool withIntermediateDirectories,
                         const std::optional<orl::FileAttributes> &attributes, ErrorRef *error = nullptr);
    // Creates a symbolic link at `path` whose target text is `destination`; 516 when `path` exists.
    virtual bool createSymbolicLink(const std::string &path, const std::string &destination,
                                    ErrorRef *error = nullptr);
    bool createSymbolicLink(const orl::URL &url, const std::string &destination, ErrorRef *error = nullptr);
    // The target text of a symbolic link; 256 when the item is not a link, 260 when it is missing.
    virtual std::optional<std::string> destinationOfSymbolicLink(const std::string &path,
                                                                 ErrorRef *error = nullptr);
    std::optional<std::string> destinationOfSymbolicLink(const orl::URL &url, ErrorRef *error = nullptr);
    // Attributes of an item; a final symbolic link is not followed (a dangling link is present).
    // The immutable and append-only flags come from statx (or FS_IOC_GETFLAGS) and read false
    // where the file system keeps none. A missing item is 4.
    virtual std::optional<orl::FileAttributes> attributesOfItem(const std::string &path,
                                                                ErrorRef *error = nullptr);
    std::optional<orl::FileAttributes> attributesOfItem(const orl::URL &url, ErrorRef *error = nullptr);
    // Applies the fields that are present, never through a final link: inode flags to clear first,
    // then owner and group, permissions (skipped for a link: Linux keeps no mode on links),
    // modification date, and inode flags to set last (read, modify, write). Setting a flag on a
    // link fails (512). Stops at the first failure (the changes before it stay).
    virtual bool setAttributes(const std::string &path, const orl::FileAttributes &attributes,
                               ErrorRef *error = nullptr);
    bool setAttributes(const orl::URL &url, const orl::FileAttributes &attributes, ErrorRef *error = nullptr);
    // Entry names of a directory (not paths), without "." and "..", in no particular order. A
    // final link to a directory is followed. Missing: 260; not a directory: 256.
    virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string &path,
                                                                        ErrorRef *error = nullptr);
    std::optional<std::vector<std::string>> contentsOfDirectory(const orl::URL &url,
                                                                ErrorRef *error = nullptr);
    // The same listing, each name handed to `visit` as it is read instead of collected (for a
    // folder of any size, in constant memory); the same errors. Not virtual: what it reads is
    // what contentsOfDirectory of this class reads.
    bool enumerateDirectory(const std::string &path, const std::function<void(std::string_view)> &visit,
                            ErrorRef *error = nullptr);
    // Whether an item exists (following links), and whether it is a directory. Never fails: an
    // item that cannot be examined does not exist.
    virtual bool fileExists(const std::string &path, bool *isDirectory = nullptr);
    bool fileExists(const orl::URL &url, bool *isDirectory = nullptr);
    // Reads a whole file. Missing: 260; not readable: 257. The file is opened non-blocking, so a FIFO
    // gives what is in it (nothing without a writer) instead of blocking.
    virtual std::optional<std::vector<uint8_t>> contentsOfFile(const std::string &path,
                                                               ErrorRef *error = nullptr);
    std::optional<std::vector<uint8_t>> contentsOfFile(const orl::URL &url, ErrorRef *error = nullptr);

    // A standard directory of the user domain (mask 1) for homeDirectoryForLookups(), made with
    // its missing parents (mode 0700) when `create` is true. Other masks, an unknown kind or no
    // home directory fail with code 4; a failed creation reports createDirectory's error.
    // `appropriateFor` is not used.
    virtual std::optional<orl::URL> urlForDirectory(unsigned kind, unsigned mask,
                                                    const std::optional<orl::URL> &appropriateFor,
                                                    bool create, ErrorRef *error = nullptr);
    // The standard directories of `kind` in the domains of `mask`: the user directory when the
    // mask has the user bit (1). Linux has no local, network or system domains of these kinds, so
    // the other bits add nothing. Empty when there are none.
    virtual std::vector<orl::URL> urlsForDirectory(unsigned kind, unsigned mask);
    // The path that urlForDirectory(kind, 1, std::nullopt, false, error) answers, appended to
    // `out`, for callers that build a longer path from it (path specifications); on failure false
    // with that lookup's error, and `out` unchanged. This one asks urlForDirectory; a subclass
    // that answers the lookup for itself overrides both alike.
    virtual bool appendUserDirectoryPath(unsigned kind, std::string &out, ErrorRef *error = nullptr);

    // ---- Descriptor forms ----
    // Each acts with the *at system call on the folder descriptor it is given and never resolves a
    // path from the top again, so a folder on the way that is swapped for a symbolic link after the
    // caller opened it cannot redirect it; the final name is never followed either. Recursive walks
    // (copy, removal) go from descriptor to descriptor with openat(O_NOFOLLOW | O_DIRECTORY). The
    // errors are those of the path forms above (same codes, the underlying POSIX error, the file
    // path taken from ItemAt::path). A name that is empty, ".", ".." or holds a "/" or NUL is
    // refused before any system call (EINVAL: 512). Subclasses override them like the path forms
    // (a fault-injecting manager counts both forms of an operation together).

    // Moves `src` to `dst` with renameat2(RENAME_NOREPLACE): 516 when `dst` exists (nothing
    // moves). Across file systems: copyItemAt, then removeItemAt of the source (as moveItem).
    virtual bool moveItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr);
    // Swaps `a` and `b` in one step (renameat2 RENAME_EXCHANGE); both must exist (4 otherwise).
    virtual bool exchangeItemsAt(const orl::ItemAt &a, const orl::ItemAt &b, ErrorRef *error = nullptr);
    // copyItem from descriptors: the source is never followed, the copy is made with mkdirat /
    // openat(O_CREAT | O_EXCL | O_NOFOLLOW) / symlinkat beneath `dst.folder`; 516 when `dst` exists.
    virtual bool copyItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr);
    // A hard link `dst` to `src` itself (linkat without following); 516 when `dst` exists.
    virtual bool linkItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr);
    // Removes the item and, for a folder, everything below it (unlinkat, walking with
    // openat(O_NOFOLLOW | O_DIRECTORY)); a link is removed as a link. Missing: 4.
    virtual bool removeItemAt(const orl::ItemAt &item, ErrorRef *error = nullptr);
    // Makes one folder with mkdirat and `mode` (then fchmod to exactly `mode & 07777` on the new
    // folder, so the umask does not apply), and opens it from the same parent descriptor right
    // away (O_DIRECTORY | O_NOFOLLOW): when `opened` is given it receives that descriptor (the
    // caller closes it). 516 when something exists there; when what stands there after mkdirat
    // is not the folder made (the name was swapped at once), ELOOP or ENOTDIR (512) and
    // *opened stays -1.
    virtual bool createDirectoryAt(const orl::ItemAt &item, mode_t mode, int *opened = nullptr,
                                   ErrorRef *error = nullptr);
    // symlinkat: a link `item` whose target text is `destination`; 516 when `item` exists.
    virtual bool createSymbolicLinkAt(const orl::ItemAt &item, const std::string &destination,
                                      ErrorRef *error = nullptr);
    // readlinkat of `item`: 256 when it is not a link, 260 when it is missing.
    virtual std::optional<std::string> destinationOfSymbolicLinkAt(const orl::ItemAt &item,
                                                                   ErrorRef *error = nullptr);
    // attributesOfItem of `item` itself (statx on the folder descriptor, AT_SYMLINK_NOFOLLOW).
    virtual std::optional<orl::FileAttributes> attributesOfItemAt(const orl::ItemAt &item,
                                                                  ErrorRef *error = nullptr);
    // contentsOfDirectory of the folder open as `folder` itself (reopened from that descriptor, so
    // the folder listed is the one the caller found, whatever its path names now); `path` is for
    // error texts. Not a folder: 256; not readable: 257.
    virtual std::optional<std::vector<std::string>> contentsOfDirectoryAt(int folder, const std::string &path,
                                                                          ErrorRef *error = nullptr);
    // setAttributes on `item` itself: the item is opened once (O_PATH | O_NOFOLLOW) from its
    // folder and every change is made on that descriptor (fchownat / chmod / utimensat through
    // it; inode flags with ioctl on a regular file or folder reopened from it), so the item changed
    // is the one the descriptor names even if the name is swapped meanwhile.
    virtual bool setAttributesAt(const orl::ItemAt &item, const orl::FileAttributes &attributes,
                                 ErrorRef *error = nullptr);

    // The steps of an atomic save, for ORLAtomicFileHandle. They return errno values (0 or -1 with
    // errno set), not host errors: the handle builds its own POSIX errors.
    // Makes a new file "<prefix>XXXXXX" (six random letters and digits) in `folder` with
    // openat(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600), trying other names on EEXIST; the
    // descriptor, or -1 with errno set. `*name` receives the name made.
    virtual int createTemporaryFileAt(int folder, const std::string &prefix, std::string *name);
    // The handle that writes the new file `fd` (it owns and closes the descriptor).
    virtual std::shared_ptr<HostFileHandle> fileHandleForTemporaryFile(int fd);
    // renameat(fromFolder, from, toFolder, to), replacing `to`: 0, or -1 with errno set.
    virtual int replaceItemAt(int fromFolder, const std::string &from, int toFolder, const std::string &to);
    // fsync of a folder descriptor opened for reading: 0, or -1 with errno set.
    virtual int synchronizeFolder(int folder);

    // The file-system representation of a path (its bytes; empty when the path contains a NUL
    // byte and so has none), and back (the bytes up to the first NUL within `length`).
    std::string fileSystemRepresentation(const std::string &path) const;
    std::string stringWithFileSystemRepresentation(const char *bytes, size_t length) const;

    // The home directory that the standard-directory lookups of the user domain use. The default
    // manager uses the process's home directory.
    virtual std::string homeDirectoryForLookups() const;

  private:
    friend class orl::ContainerRun;
    // A run over `container` (an operation that writes it) lends what it holds open to the file
    // manager its writes go through. True when this file manager takes the loan and works from it
    // until returnRunDescriptors: a container file manager bound to that container does. The
    // host's file manager takes none.
    virtual bool borrowRunDescriptors(const ORLContainer &container, orl::RunDescriptors &descriptors);
    virtual void returnRunDescriptors();
};

namespace orl {

// The standard directory of `kind` for home `home` in the user domain, or absent for a kind that
// has none (or an empty home). Shared by the default manager and by subclasses that answer for
// another home. For a home H: 5 and 101 H/Library, 13 H/Library/Caches, 14 H/Library/Application
// Support, 11 H/Library/Autosave Information, 16 H/Library/Input Methods, 22
// H/Library/PreferencePanes, 8 H/Library/Documentation, 1 and 100 H/Applications, 2
// H/Applications/Demos, 4 H/Applications/Utilities, 6 H/Developer, 3 H/Developer/Applications,
// 103 H; 9, 12, 15, 17, 18, 19, 21 the XDG documents, desktop, download, videos, music, pictures
// and publicshare directories from user-dirs.dirs ($XDG_CONFIG_HOME when absolute, else
// H/.config; "$HOME" in it means H), defaulting to H/Documents, H/Desktop, H/Downloads,
// H/Videos, H/Music, H/Pictures, H/Public. Never fails: an unreadable or malformed file gives
// the defaults for what it does not say.
ORL_EXPORT std::optional<std::string> standardUserDirectory(unsigned kind, const std::string &home);

} // namespace orl
