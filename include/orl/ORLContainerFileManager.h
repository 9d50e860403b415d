// ORLContainerFileManager: a file manager bound to one container.
//
// Paths inside the container. Every operation on a path strictly inside the container directory
// (move, copy, link, remove, create folder or symbolic link, read a link, attributes and setting
// them, on either end of a two-item operation) first resolves the path beneath an O_PATH
// descriptor of the container directory (component by component with O_NOFOLLOW, or openat2
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), and then acts with the
// descriptor form of the host operation on the descriptor of the item's folder that the walk
// opened. So a symbolic link planted in the data directory, or a folder swapped for one while the
// operation runs, never leads it outside the container: a link on the way that stays inside is
// followed as the walk resolves it, one that leads out fails with POSIX EXDEV "path "<sanitized>"
// leads out of the container through a symbolic link", and the final component is never followed
// (the item acted on is the link itself). New folders are opened from their parent's descriptor
// right after mkdirat. The container directory itself, and paths outside it, are acted on by
// path as the host file manager does (they are not the application's to swap).
//
// Every operation that permissions can deny runs through a retry protocol: when it fails with a
// permission error and automatic repair is on (setAutoFixPermissionsErrors, initially on), the
// owner's access on the path concerned is repaired with restorePermissions and the operation is
// tried once more. Every permission error that is finally reported carries the diagnostic report
// (ORLContainerErrorsRecordPermissionsError). Repairs of paths inside the container directory are
// resolved beneath that directory, so a symbolic link planted in the container never leads a repair
// outside it. Standard-directory lookups of the user domain answer for the container's home
// directory: an answer below the home directory of the host lookup (homeDirectoryForLookups(), the
// process's home) is moved below the container's.
//
// Descriptors. The container directory's descriptor, and the user-dirs.dirs its lookups read,
// come from the operation that uses the file manager: an upgrade pass, migration, save or action
// that writes the container lends its own to the file manager bound to that container for as long
// as it runs, so that the operation opens the container directory once. Used on its own, a file
// manager opens the directory on first need and keeps it.
//
// Thread-safety: a file manager holds no lock and is used by one caller at a time (normally on its
// container's serial queue). The repair switch is process-wide and may be flipped from any
// thread; later attempts see the new value.
#pragma once

#include <orl/Export.h>
#include <orl/HostFileManager.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ORLContainer;

class ORL_EXPORT ORLContainerFileManager : public HostFileManager {
  public:
    // A file manager without a container: it still repairs and retries, and its user-domain
    // lookups answer absent.
    ORLContainerFileManager();
    // A file manager bound to `container` (initWithContainer:).
    explicit ORLContainerFileManager(std::shared_ptr<const ORLContainer> container);
    ~ORLContainerFileManager() override;
    // It holds descriptors: not copied.
    ORLContainerFileManager(const ORLContainerFileManager &) = delete;
    ORLContainerFileManager &operator=(const ORLContainerFileManager &) = delete;

    // The container it is bound to; null for the unbound file manager.
    std::shared_ptr<const ORLContainer> container() const { return _container; }

    // The process-wide switch of the repair and retry (initially on), and its state.
    static void setAutoFixPermissionsErrors(bool enabled);
    static bool autoFixPermissionsErrors();

    // The host's forms that take URLs (they call the path forms below).
    using HostFileManager::attributesOfItem;
    using HostFileManager::copyItem;
    using HostFileManager::createDirectory;
    using HostFileManager::createSymbolicLink;
    using HostFileManager::linkItem;
    using HostFileManager::moveItem;
    using HostFileManager::removeItem;
    using HostFileManager::setAttributes;

    // The host's operations with repair, retry and diagnostics. Each returns the host's result; a
    // non-permission failure is the host's error unchanged.
    bool copyItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override;
    bool copyItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error = nullptr) override;
    bool moveItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override;
    bool moveItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error = nullptr) override;
    bool linkItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override;
    bool linkItem(const orl::URL &src, const orl::URL &dst, ErrorRef *error = nullptr) override;
    bool removeItem(const std::string &path, ErrorRef *error = nullptr) override;
    bool removeItem(const orl::URL &url, ErrorRef *error = nullptr) override;
    bool createDirectory(const std::string &path, bool withIntermediateDirectories,
                         const std::optional<orl::FileAttributes> &attributes,
                         ErrorRef *error = nullptr) override;
    bool createSymbolicLink(const std::string &path, const std::string &destination,
                            ErrorRef *error = nullptr) override;
    bool setAttributes(const std::string &path, const orl::FileAttributes &attributes,
                       ErrorRef *error = nullptr) override;
    std::optional<orl::FileAttributes> attributesOfItem(const std::string &path,
                                                        ErrorRef *error = nullptr) override;
    std::optional<std::string> destinationOfSymbolicLink(const std::string &path,
                                                         ErrorRef *error = nullptr) override;
    // The type of the item itself (a final link is not followed): attributesOfItem's type, with
    // its errors.
    std::optional<orl::FileType> typeOfItem(const std::string &path, ErrorRef *error = nullptr);

    // The descriptor forms, with the same repair and retry; the repair resolves the ItemAt's path
    // beneath the container directory.
    using HostFileManager::copyItemAt;
    using HostFileManager::moveItemAt;
    bool moveItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr) override;
    bool exchangeItemsAt(const orl::ItemAt &a, const orl::ItemAt &b, ErrorRef *error = nullptr) override;
    bool copyItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr) override;
    bool linkItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr) override;
    bool removeItemAt(const orl::ItemAt &item, ErrorRef *error = nullptr) override;
    bool createDirectoryAt(const orl::ItemAt &item, mode_t mode, int *opened = nullptr,
                           ErrorRef *error = nullptr) override;
    bool createSymbolicLinkAt(const orl::ItemAt &item, const std::string &destination,
                              ErrorRef *error = nullptr) override;
    bool setAttributesAt(const orl::ItemAt &item, const orl::FileAttributes &attributes,
                         ErrorRef *error = nullptr) override;

    // User-domain lookups (mask exactly 1) answer for the container's home directory: the host's
    // answer for homeDirectoryForLookups(), when it lies below that home, moved below the
    // container's. Absent, without an error, when there is no container or it has no home
    // directory. With `create` the host's directory is made; the rebased one is not.
    std::optional<orl::URL> urlForDirectory(unsigned kind, unsigned mask,
                                            const std::optional<orl::URL> &appropriateFor, bool create,
                                            ErrorRef *error = nullptr) override;
    // urlForDirectory's user-domain answer without creating, as a path appended to `out`; false,
    // `out` unchanged, when it is absent (with its error, if any).
    bool appendUserDirectoryPath(unsigned kind, std::string &out, ErrorRef *error = nullptr) override;
    std::vector<orl::URL> urlsForDirectory(unsigned kind, unsigned mask) override;

    // The repair that a denied operation gets, on its own: restorePermissions of `path`, with a
    // path at or under the container directory resolved beneath it (a link or ".." that leads out
    // stops the repair). Returns true when it changed a mode or flags; never fails (failures are
    // logged at error level, as restorePermissions does).
    bool restorePermissions(const std::string &path) const;

  private:
    // Runs `hostOperation` (callable with an error slot, true on success) through the retry
    // protocol; the paths name the operation's ends in the diagnostic report.
    // Each forgets the folders that the run's moves keep first, so that a later move sees the
    // change (see src/fs/ContainerRun.h).
    template <class Operation>
    bool retrying(const char *operation, const std::string &repairPath,
                  std::optional<std::string_view> writePath, std::optional<std::string_view> readPath,
                  ErrorRef *error, const Operation &hostOperation);
    bool removeContained(const std::string &path, ErrorRef *error);
    bool createDirectoryContained(const std::string &path, bool withIntermediateDirectories,
                                  const std::optional<orl::FileAttributes> &attributes, ErrorRef *error);
    // The directory that repairs of paths inside it stay beneath, or absent.
    std::optional<std::string> confinementRoot() const;

    // The run's descriptors (the container directory's, the kept folders, the user-dirs cache):
    // those a run lends, else this file manager's own, made on first use.
    orl::RunDescriptors &descriptors() const;
    bool borrowRunDescriptors(const ORLContainer &container, orl::RunDescriptors &descriptors) override;
    void returnRunDescriptors() override;

    std::shared_ptr<const ORLContainer> _container;
    orl::RunDescriptors *_lent = nullptr;
    mutable std::unique_ptr<orl::RunDescriptors> _own;
};

// Repairs the owner's access to `path`, or to its nearest existing ancestor: the owner bits become
// exactly rwx for a directory and rw for anything else, and the immutable and append-only flags are
// cleared. A parent that denies search is repaired first. Symbolic links are never followed to
// change anything: a link anywhere on the path stops the repair (nothing changes), a dangling final
// link counts as missing (its folder is repaired), any other final link is left alone; a regular
// file with more than one hard link is left alone. Returns true when
// it changed a mode or flags. Never fails: chmod and flag failures are logged at error level.
ORL_EXPORT bool restorePermissions(const std::string &path);
