// ORLMutableContainer: the writable view of one application's container.
//
// It extends the read-only ORLContainer with the application that owns the container, whether
// this object created it, the archive folder into which this object moves what upgrades and
// migrations displace, and the evaluation of path specifications: strings such as
// "${library}/Preferences" or "~/Documents" with which container actions name files.
//
// Archiving and folder creation act inside the container only: a path that names a place inside
// the container directory is resolved beneath it (see src/fs/ContainedPath.h), a symbolic link in
// it that leads out of the container is never followed to archive, move, create or remove
// anything, and such an attempt fails with POSIX error EXDEV, "path "<path>" leads out of the
// container through a symbolic link".
//
// Thread-safety: a writable container is used from one thread (or serial queue) at a time. The
// exceptions are evaluatePathSpecification, which builds its variable table once under the
// object's own lock and may be called concurrently, and the getters of the fields that the
// initializers set (ownerCode, isNewlyCreatedContainer, backupURL), which only read.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/HostFileManager.h>
#include <orl/ORLContainer.h>
#include <orl/URL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ORLContainerArchivedFile;

namespace orl {
class ArchiveDescriptors;
class PathVariableTable;
class VariableReferencePattern;
} // namespace orl

// The option bits that choose how a writable container is obtained. Other bits are ignored.
enum class ORLMutableContainerOptions : uint64_t {
    None = 0,
    Create = 0x1,                  // when the container cannot be opened, create it
    Upgrade = 0x2,                 // when it was opened, upgrade it to the schema's current version
    IgnoreMigrationFailures = 0x4, // when creating, ignore failed migration actions
    Fake = 0x80000000u,            // when it cannot be opened, make an in-memory container instead
};

inline constexpr ORLMutableContainerOptions ORLMutableContainerOptionCreate =
    ORLMutableContainerOptions::Create;
inline constexpr ORLMutableContainerOptions ORLMutableContainerOptionUpgrade =
    ORLMutableContainerOptions::Upgrade;
inline constexpr ORLMutableContainerOptions ORLMutableContainerOptionIgnoreMigrationFailures =
    ORLMutableContainerOptions::IgnoreMigrationFailures;
inline constexpr ORLMutableContainerOptions ORLMutableContainerOptionFake = ORLMutableContainerOptions::Fake;

constexpr ORLMutableContainerOptions operator|(ORLMutableContainerOptions a, ORLMutableContainerOptions b) {
    return static_cast<ORLMutableContainerOptions>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}
constexpr ORLMutableContainerOptions operator&(ORLMutableContainerOptions a, ORLMutableContainerOptions b) {
    return static_cast<ORLMutableContainerOptions>(static_cast<uint64_t>(a) & static_cast<uint64_t>(b));
}
constexpr ORLMutableContainerOptions operator~(ORLMutableContainerOptions a) {
    return static_cast<ORLMutableContainerOptions>(~static_cast<uint64_t>(a));
}
constexpr ORLMutableContainerOptions &operator|=(ORLMutableContainerOptions &a,
                                                 ORLMutableContainerOptions b) {
    return a = a | b;
}
constexpr ORLMutableContainerOptions &operator&=(ORLMutableContainerOptions &a,
                                                 ORLMutableContainerOptions b) {
    return a = a & b;
}
namespace orl {
// Whether any bit of `bits` is set in `options`.
constexpr bool hasOption(ORLMutableContainerOptions options, ORLMutableContainerOptions bits) {
    return (static_cast<uint64_t>(options) & static_cast<uint64_t>(bits)) != 0;
}
} // namespace orl

class ORL_EXPORT ORLMutableContainer : public ORLContainer {
  public:
    ~ORLMutableContainer() override;

    // ---- Opening ----

    // Opens the existing container at `containerPath` for writing, with `codeIdentity` (may be
    // null) as its owner: initWithHomeDirectory below, then the owner is stored. Null with the
    // opening's error when the container cannot be opened (the errors of ORLContainer's opening).
    // Like those, it raises only on a broken installation (orl::HostException: a shared schema
    // cannot be loaded).
    static std::shared_ptr<ORLMutableContainer>
    containerAtPath(const std::optional<std::string> &homeDirectory, const std::string &containerPath,
                    const CodeIdentityRef &codeIdentity = nullptr, ErrorRef *error = nullptr);

    // ---- State ----

    // The application that owns the container; null when it was opened by path alone.
    CodeIdentityRef ownerCode() const { return _owner.load(); }
    // True when this object created the container (or is a fake one) and has not saved since.
    bool isNewlyCreatedContainer() const { return _created; }

    // With an owner, the container identifier of its signing identifier; without, the last
    // component of the container path when the two before it are "Library" and "Containers"
    // (and the path has at least four components, "/" counted), else absent.
    std::optional<std::string> containerIdentifier() const;

    // ---- Metadata (in memory; saving writes it) ----

    // Replaces the container's access-control list.
    void setRequirementACL(ORLContainerACLRef acl);
    // Sets the "SandboxProfileData" entry, or removes it when `data` is absent.
    void setSandboxProfileData(const std::optional<orl::PlistData> &data);
    // Sets the "SandboxProfileDataValidationInfo" entry, or removes it when `info` is absent.
    void setSandboxProfileDataValidationInfo(const std::optional<orl::PlistDictionary> &info);

    // ---- Archive ----

    // This object's archive folder; absent when it has none (opened by signing identifier, or a
    // fake container).
    std::optional<orl::URL> backupURL() const;

    // The archive folder path for a container directory: `containerPath`/"OldData"/ followed by
    // the current time as "yyyyMMdd'T'HHmmss.SSZ" in the process's time zone, "-", and random()
    // in lower-case hexadecimal, at least 8 digits ("OldData/20240115T143012.34-0800-1a2b3c4d").
    // The formatter is made once per process. Nothing is created on disk.
    static std::string backupPath(const std::string &containerPath);

    // Archives the item at `url` before the caller removes or replaces it, through `fileManager`
    // (lstat and unlink are direct system calls). An item inside the data directory is moved into
    // the archive folder under its path relative to the data directory, replacing an older copy
    // archived there; a symbolic link, socket, FIFO or device anywhere in the home directory is
    // removed instead; any other item in the home directory is left alone (success), as is an
    // item that a link inside the container leads to outside the data directory. Fails with
    // ORLContainerErrorBackupFailed "path "<sanitized>" not in user's home directory" for a path
    // outside the home directory, with the POSIX errno of lstat (ENOENT: nothing to archive) or
    // unlink, with host code 513 "backupFile: Invalid path: <data dir>" for the data directory
    // itself (also when a link leads back to it), with the file manager's error when the archive
    // folder cannot be made or the move fails (annotated with the permission diagnostics), with
    // ORLContainerErrorBackupFailed when the object has no archive folder, and with EXDEV when a
    // link leads out of the container.
    bool backupFile(const orl::URL &url, HostFileManager &fileManager, ErrorRef *error = nullptr);

    // Copies the archived item `file` back to the data directory under its relative path, through
    // `fileManager`'s copy; the archived copy stays. Fails with ORLContainerErrorActionFailed
    // "cannot restore "<path>" to different container" when `file` was listed through another
    // container object (or none), with ORLContainerErrorBackupFailed ""<path>" not in container's
    // archive folder "<containerPath>/OldData"" for an item outside the archive, with EXDEV when a
    // symbolic link in the data directory would lead the copy out of the container, and with the
    // copy's error (host code 516 when an item is already there: nothing is replaced).
    bool restoreFile(const ORLContainerArchivedFile &file, HostFileManager &fileManager,
                     ErrorRef *error = nullptr);

    // ---- Path specifications ----

    // Expands the variable references ("${name}", name compared ignoring case) of `specification`
    // and makes the result absolute ("~/x" and "x" are taken from the home directory) and
    // standardized. `fileManager` answers the standard-directory variables. Absent on failure,
    // with the error in `error` when given: ORLContainerErrorInvalidPathSpecification for an
    // unknown variable ("unknown variable ${<name>}"), an empty result, a ".." component or a
    // "~user" reference; ORLContainerErrorVariableUnavailable "failed to get <name> for app
    // "<owner's bundle path>"" for a variable without a value (the owner's path is empty without
    // an owner or location), and the same for "home" when a relative result meets a container
    // without home directory; a failed standard-directory lookup's own error. The result is not
    // confined to the container or the home directory.
    std::optional<orl::URL> evaluatePathSpecification(const std::string &specification,
                                                      HostFileManager &fileManager,
                                                      ErrorRef *error = nullptr) const;

  protected:
    ORLMutableContainer();

    using ORLContainer::initWithHomeDirectory;
    // Opening by path, which every opening of an existing writable container passes through (the
    // read side's initializers reach it by a virtual call): repairs the owner's access to the
    // container directory and its "Container.plist" (results ignored), runs the read side's
    // designated initializer (its failure is returned), takes a fresh archive folder path,
    // repairs the owner's access to the data directory, and clears the created flag. The owner
    // stays unset. Repairs inside the container stay beneath the container directory.
    bool initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                               const std::string &containerPath, ErrorRef *error) override;
    // As above, then `codeIdentity` becomes the owner.
    bool initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                               const std::string &containerPath, const CodeIdentityRef &codeIdentity,
                               ErrorRef *error);

    // For the initializers: set once, before the object is shared.
    void setOwner(CodeIdentityRef owner) { _owner.store(std::move(owner)); }
    void setCreated(bool created) { _created = created; }
    void setBackupPath(std::optional<std::string> path) { _backupPath = std::move(path); }

  private:
    // Removes the delete permission from the deny entries of the item's access-control list. POSIX
    // ACLs have no deny entries, so there is nothing to do; kept so that callers state the step.
    static void stripDenyDeleteACL(const std::string &path);

    std::atomic<CodeIdentityRef> _owner;
    bool _created = false;
    // Built on the first evaluation, under _pathSpecLock.
    mutable std::shared_ptr<const orl::PathVariableTable> varMap;
    mutable std::shared_ptr<const orl::VariableReferencePattern> matchVars;
    mutable bool _pathSpecOnce = false;
    std::optional<std::string> _backupPath;
    // The descriptors backupFile keeps between calls (made on the first call).
    std::shared_ptr<orl::ArchiveDescriptors> _archiveDescriptors;
    mutable std::mutex _pathSpecLock;
};

using ORLMutableContainerRef = std::shared_ptr<ORLMutableContainer>;
