// ORLMutableContainer: the writable view of one application's container.
//
// It extends the read-only ORLContainer with the application that owns the container, whether
// this object created it, the archive folder into which this object moves what it archives, and
// the evaluation of path specifications: strings such as "${library}/Preferences" or
// "~/Documents" that name files in the container.
//
// Archiving and folder creation act inside the container only: a path that names a place inside
// the container directory is resolved beneath a descriptor of it, a symbolic link in it that leads
// out of the container is never followed to archive, move, create or remove anything, and such an
// attempt fails with POSIX error EXDEV, "path "<path>" leads out of the container through a
// symbolic link". Every change is then made with the file manager's descriptor forms on the
// folders that resolution opened (the move into the archive is a renameat2 between the item's
// folder and the archive folder), so an application that swaps a folder for a link while the
// library works cannot redirect it either.
//
// Thread-safety: a writable container is used from one thread (or serial queue) at a time. The
// exceptions are evaluatePathSpecification, which only reads the process-wide variable table and
// the object's fields and may be called concurrently, and the getters of the fields that the
// initializers set (ownerCode, isNewlyCreatedContainer, backupURL), which only read.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/HostFileManager.h>
#include <orl/ORLContainer.h>
#include <orl/ScriptProgressObserver.h>
#include <orl/SynchronizedContainerBlock.h>
#include <orl/URL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ORLContainerArchivedFile;
class ORLContainerUpgradeScript;

namespace orl {
class ArchiveDescriptors;
class ContainerDirectory;
class ContainerRun;
class MigrationStream;
class PathVariableTable;

// A migration action that did not do all it was to do: its description, and why (the failure
// it tolerated, or with ignored failures its own error).
struct MigrationFailure {
    std::string action; // the action's description
    std::string reason; // why, in words
    ErrorRef error;     // the error, when there is one
};
} // namespace orl

// The option bits that choose how a writable container is obtained. Other bits are ignored.
enum class ORLMutableContainerOptions : uint64_t {
    None = 0,
    Create = 0x1,                  // when the container cannot be opened, create it
    Upgrade = 0x2,                 // when it was opened, upgrade it to the schema's current version
    IgnoreMigrationFailures = 0x4, // when creating, ignore failed migration actions
    Fake = 0x80000000u,            // when it cannot be opened, make an in-memory container instead
};

// The option bits under their flat names.
inline constexpr ORLMutableContainerOptions ORLMutableContainerOptionCreate =
    ORLMutableContainerOptions::Create;
inline constexpr ORLMutableContainerOptions ORLMutableContainerOptionUpgrade =
    ORLMutableContainerOptions::Upgrade;
inline constexpr ORLMutableContainerOptions ORLMutableContainerOptionIgnoreMigrationFailures =
    ORLMutableContainerOptions::IgnoreMigrationFailures;
inline constexpr ORLMutableContainerOptions ORLMutableContainerOptionFake = ORLMutableContainerOptions::Fake;

// Bitwise operators over the option bits.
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

    // ---- Creating and opening (factories) ----
    //
    // Each returns the container, or null with the error in `*error` when given. The forms that
    // take a ScriptProgressObserver report the actions of the upgrade and migration they run.
    // A `homeDirectory` of std::nullopt means the process's home directory (processHomeDirectory())
    // in every form, the registry's and containerAtPath included; the persona volume, when there
    // is one, still places the container.
    //
    // The only factory that returns null without setting `*error` is containerForSigningId, in
    // the three cases its comment names (metadata without the parameters that name the
    // application, no "application_bundle", no code identity for it): it leaves `*error` as it
    // was, as the registry's "NIL container info" error relies on.

    // containerForCodeIdentity with options None: opens the existing container.
    static std::shared_ptr<ORLMutableContainer>
    containerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                             const std::optional<std::string> &homeDirectory, ErrorRef *error = nullptr);
    // The option logic: tries to open the container of `codeIdentity` (initWithCodeIdentity). When
    // it opens: with Upgrade it is upgraded first (null with the upgrade's error when that fails).
    // When it does not open (for any reason: missing, unreadable or invalid metadata, not
    // sandboxed): with Fake an in-memory container is returned (nothing is written; Fake wins
    // over Create); else with Create the container is created (IgnoreMigrationFailures makes the
    // migration ignore failed actions); else null with the opening's error. Creating or faking
    // fails with ORLContainerErrorNotSandboxed "application is not Velmed" for code that is not
    // sandboxed (or no code), and with containerURLForCodeIdentity's error when no location can
    // be computed.
    static std::shared_ptr<ORLMutableContainer>
    containerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                             const std::optional<std::string> &homeDirectory,
                             ORLMutableContainerOptions options, ErrorRef *error = nullptr);
    static std::shared_ptr<ORLMutableContainer> containerForCodeIdentity(
        const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeDirectory,
        ORLMutableContainerOptions options, orl::ScriptProgressObserver &progress, ErrorRef *error = nullptr);
    // The application bundle at `bundleURL`: its static code identity (when none can be made the
    // option logic runs without one, so opening and creating fail their sandbox checks), then
    // the option logic. The first form uses the process's home directory and options None, the
    // second options None.
    static std::shared_ptr<ORLMutableContainer> containerForApplicationAtURL(const orl::URL &bundleURL,
                                                                             ErrorRef *error = nullptr);
    static std::shared_ptr<ORLMutableContainer>
    containerForApplicationAtURL(const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory,
                                 ErrorRef *error = nullptr);
    static std::shared_ptr<ORLMutableContainer>
    containerForApplicationAtURL(const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory,
                                 ORLMutableContainerOptions options, ErrorRef *error = nullptr);
    static std::shared_ptr<ORLMutableContainer>
    containerForApplicationAtURL(const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory,
                                 ORLMutableContainerOptions options, orl::ScriptProgressObserver &progress,
                                 ErrorRef *error = nullptr);
    // Opens the existing container of `signingId` (in the persona volume or the process user's
    // home directory; `homeDirectory` does not choose the location) and finds its application
    // through the metadata's "SandboxProfileDataValidationInfo" / "Parameters": "_HOME" (becomes the
    // home directory), "application_container" (the data directory; its parent the container
    // directory) and "application_bundle" (the owner). Never creates anything. Null with the
    // loader's error when the metadata cannot be read; null with `*error` untouched when there
    // are no parameters, no "application_bundle", or no code identity for it.
    static std::shared_ptr<ORLMutableContainer>
    containerForSigningId(const std::string &signingId, const std::optional<std::string> &homeDirectory,
                          ErrorRef *error = nullptr);

    // ---- Shared access through the registry ----
    //
    // One process-wide registry keyed by the signing identifier (followed by ";" and the last
    // component of the current persona volume when there is one) shares one open container per
    // application between the callers of these two operations, and runs their callables for one
    // key one at a time. Both call `block` exactly once before they return, with either an error
    // and no container or no error and the shared container; never both, never neither.
    //
    // Where the callable runs: with a container, on the calling thread, as the turn of the
    // registry entry's serial queue (the caller waits); callables for one key never overlap,
    // callables for different keys may run in parallel. With an error, directly on the calling
    // thread. The container is the registered one for its key and stays registered until after
    // the callable returns; use it only inside the callable. Afterwards the caller's use is
    // released: on the calling thread, without waiting, when others still use the entry; the
    // last use asynchronously on the registry queue, which drops the entry and its container when
    // no use is left, and the next request opens the container anew.
    //
    // What a callable must not do: ask, directly or through code it calls, for the container of
    // its own key. That would wait for its own turn; the process aborts with a message naming the
    // queue instead of hanging. Asking for other keys' containers is fine. An exception thrown by
    // the callable reaches the caller; the caller's use is released all the same.
    //
    // When the key is registered, the request's home directory and options are not used. When it
    // is not, the container is obtained on the registry queue (no other request of the process is
    // served meanwhile) with containerForCodeIdentity(codeIdentity, homeDirectory, options), which
    // may open, upgrade, create or fake it. Errors given to the callable: that call's error; when
    // it returned a container together with an error, that error with its description prefixed
    // by "Have both error object and new container (<sanitized container path>)" (the container is
    // then not registered); POSIX ENOTSUP "NIL container info object with no error description
    // for <key>" when it returned neither.
    static void synchronizedContainerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                                     const std::optional<std::string> &homeDirectory,
                                                     ORLMutableContainerOptions options,
                                                     orl::SynchronizedContainerBlock block);
    // As above for a signing identifier; when the key is not registered the container is opened
    // with containerForSigningId (never created). Errors: the opening's error unchanged (also when
    // it came with a container, which is then not registered); POSIX ENOTSUP "NIL container info
    // with no error description for <key>" when the opening gave neither (for example metadata
    // without the parameters that name the application).
    static void synchronizedContainerForSigningId(const std::string &signingId,
                                                  const std::optional<std::string> &homeDirectory,
                                                  orl::SynchronizedContainerBlock block);

    // ---- Opening by path ----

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
    // True when this object created the container (after its upgrade and migration) or is a fake
    // one, until its next successful save; false for an opened container.
    bool isNewlyCreatedContainer() const { return _created; }
    // Why creating the container did not migrate the owner's data from the real home: the signer
    // trust store does not trust the owner's signer for its identifier, or its bundle does not
    // validate (see SignerTrustStore::trustForMigration). Absent when it migrated, and for a
    // container this object did not create.
    const std::optional<std::string> &migrationSkippedReason() const { return _migrationSkippedReason; }
    // The migration actions of this object's last migration that failed and were tolerated: a
    // move the action logged and went on from, or with ignored failures an action that failed.
    // A creation with such failures leaves "MigrationState" "pending", so that the next creation
    // (or opening with Create) runs the migration again and retries them.
    const std::vector<orl::MigrationFailure> &migrationFailures() const { return _migrationFailures; }
    // Why creating the container migrated the manifest's items but not the owner's preferences
    // and autosaved documents: its bundle identifier, which names those files, is not one its
    // signer is trusted for (see orl::SignerTrust). Absent otherwise.
    const std::optional<std::string> &homeFilesSkippedReason() const { return _homeFilesSkippedReason; }

    // Runs the migration that creating this container skipped (migrationState() is "skipped"),
    // now that the owner may be trusted: the same decision and scripts as creation, with
    // `ignoreMigrationFailures`, then the state is removed and the metadata saved, so it runs
    // once. Fails with ORLContainerErrorActionFailed when the state is not "skipped", there is no
    // owner, or the owner is still not trusted (the reason in the description), with
    // orl::checkContainerAllowsCode's error when the container's ACL does not allow the owner, with
    // the error of an undecidable trust, of building or running the scripts, or of the save.
    bool runSkippedMigration(bool ignoreMigrationFailures, orl::ScriptProgressObserver *progress = nullptr,
                             ErrorRef *error = nullptr);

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

    // ---- Upgrade, migration and saving ----

    // Brings the container from its recorded version to its schema's current version: runs the
    // schema's upgrade script (failed actions are not ignored) through a new container file
    // manager, records the current version, saves, re-reads the metadata and rebuilds the ACL;
    // repeats while the schema's version rose meanwhile. At the current version it succeeds at
    // once and writes nothing. On failure: false with the schema's, the run's, the save's or the
    // loader's error; the files may be partly changed, and after a failed save the in-memory
    // version already says current.
    bool upgradeAndReturnError(ErrorRef *error = nullptr);
    bool upgradeAndReturnError(orl::ScriptProgressObserver &progress, ErrorRef *error = nullptr);

    // Moves the owner's data from before it was sandboxed into the container: its preference
    // files (unless it is entitled to share its preference domain), its autosaved documents, and
    // what its bundle's migration manifest asks for, in that order, as one script run with
    // `ignoreFailures` through a new container file manager. No bundle at the owner's location:
    // success, nothing done. Fails before anything runs with the error of the preference-domain
    // test or of a script that cannot be built (ORLContainerErrorInvalidMigrationManifest also
    // when the bundle's signature does not validate its current contents, so that its manifest is
    // not trusted); otherwise with the run's error. Nothing is saved.
    bool migrateAndIgnoreActionFailures(bool ignoreFailures, ErrorRef *error = nullptr);
    bool migrateAndIgnoreActionFailures(bool ignoreFailures, orl::ScriptProgressObserver &progress,
                                        ErrorRef *error = nullptr);

    // Whether the preference domain `domain` must be migrated: true unless the owner's
    // entitlements "com.tevik.security.temporary-exception.shared-preference.read-only" or
    // "...read-write" list it. `requiresMigration` is written only on success. Fails with
    // ORLContainerErrorActionFailed "cannot locate VelmEntitlements class in Velm framework" when
    // the sandbox library's entitlements class cannot be found, and with its error when the owner
    // has no entitlements (also when there is no owner).
    bool preferenceDomain(const std::string &domain, bool &requiresMigration, ErrorRef *error = nullptr);

    // The script that migrateAndIgnoreActionFailures would run, built without running anything
    // (an empty script when the owner has no bundle). Null with the error that would fail the
    // migration before it runs.
    std::shared_ptr<const ORLContainerUpgradeScript> migrationScript(ErrorRef *error = nullptr);

    // Writes "Container.plist" atomically as a binary property list: every in-memory metadata
    // entry, with "Identity" set to the ACL's requirement data sorted by their bytes (so that
    // saving the same container twice writes the same bytes). Creates the container directory
    // (mode 0700) first. On success the container gets a fresh archive folder and is no longer
    // newly created. Fails, leaving the file on disk unchanged, with ORLContainerErrorUnsupportedVersion
    // "cannot write container version <v> (current version is <t>)" below the schema's current
    // version (without `error`, a plain false), or with the error of serializing, making the
    // folder, opening, writing or committing the file.
    bool saveAndReturnError(ErrorRef *error = nullptr);

    // ---- Archive ----

    // This object's archive folder; absent when it has none (opened by signing identifier, or a
    // fake container).
    std::optional<orl::URL> backupURL() const;

    // The observer that hears each item backupFile moves into the archive (itemArchived), or null.
    // The upgrade and migration runs that are given an observer set it for their duration.
    void setArchiveObserver(orl::ScriptProgressObserver *observer) { _archiveObserver = observer; }

    // The archive folder path for a container directory: `containerPath`/"OldData"/ followed by
    // the current time as "yyyyMMdd'T'HHmmss.SSZ" in the process's time zone, "-", and 31 random
    // bits from getrandom(2) in lower-case hexadecimal, at least 8 digits
    // ("OldData/20240115T143012.34-0800-1a2b3c4d"). The formatter is made once per process.
    // Nothing is created on disk: backupFile makes the folder when it first archives into it,
    // exclusively, and draws a new number when a folder of that name exists already, so the
    // folders of two objects never coincide and nothing one archived is replaced by another.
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
    // link leads out of the container. The archive folder last resolved is kept open between calls,
    // and within one operation (the run of an action, a script or a creation) so is the folder
    // the last item came from: archiving many items of one folder resolves each folder once, and an
    // item is then looked at and renamed from that descriptor; an archive folder removed meanwhile
    // is made anew. An older copy in the archive
    // is removed from the archive folder's descriptor before the move is tried again.
    bool backupFile(const orl::URL &url, HostFileManager &fileManager, ErrorRef *error = nullptr);

    // Copies the archived item `file` back to the data directory under its relative path, through
    // `fileManager`'s copy; the archived copy stays. Fails with ORLContainerErrorActionFailed
    // "cannot restore "<path>" to different container" when `file` was listed through another
    // container object (or none), with ORLContainerErrorBackupFailed ""<path>" not in container's
    // archive folder "<containerPath>/OldData"" for an item outside the archive, with EXDEV when a
    // symbolic link in the data directory or in the archive would lead the copy out of the
    // container, and with the copy's error (host code 516 when an item is already there: nothing is
    // replaced; 4 when the destination's folder is missing). Both ends are resolved beneath the
    // container directory and copied between their folders' descriptors (copyItemAt).
    bool restoreFile(const ORLContainerArchivedFile &file, HostFileManager &fileManager,
                     ErrorRef *error = nullptr);

    // ---- Path specifications ----

    // Expands the variable references ("${name}", name compared ignoring case) of `specification`
    // and makes the result absolute ("~/x" and "x" are taken from the home directory) and
    // standardized. `fileManager` answers the standard-directory variables. Absent on failure,
    // with the error in `error` when given: ORLContainerErrorInvalidPathSpecification for an
    // unknown variable ("unknown variable ${<name>}"), a result holding a NUL byte ("path
    // specification contains a NUL byte"), an empty result, a ".." component or a "~user"
    // reference; ORLContainerErrorVariableUnavailable "failed to get <name> for app
    // "<owner's bundle path>"" for a variable without a value (the owner's path is empty without
    // an owner or location), and the same for "home" when a relative result meets a container
    // without home directory; a failed standard-directory lookup's own error. When several
    // references fail, the last one's error is reported. The time taken is linear in the length
    // of the path specification and of the values. The result is not confined to the container or the
    // home directory.
    std::optional<orl::URL> evaluatePathSpecification(const std::string &specification,
                                                      HostFileManager &fileManager,
                                                      ErrorRef *error = nullptr) const;

  protected:
    ORLMutableContainer();

    using ORLContainer::initWithApplicationAtURL;
    using ORLContainer::initWithCodeIdentity;
    using ORLContainer::initWithHomeDirectory;
    // Opening by path, which every opening of an existing writable container passes through (the
    // read side's initializers reach it by a virtual call): repairs the owner's access to the
    // container directory, runs the read side's designated initializer (its failure is
    // returned), repairs the owner's access to "Container.plist" unless the file the read side
    // opened already had it (results ignored; a file the read side could not read and that the
    // repair changed is read again with the whole initializer), takes a fresh archive folder
    // path, repairs the owner's access to the data directory, and clears the created flag. The
    // owner stays unset. Repairs inside the container stay beneath the container directory.
    // The opening leaves the temporary files of a save that died where they are: it holds no lock,
    // and without one it could remove the file that another process's save is writing. The next
    // save removes them under the container's lock; until then nothing reads them.
    bool initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                               const std::string &containerPath, ErrorRef *error) override;
    // As above, then `codeIdentity` becomes the owner.
    bool initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                               const std::string &containerPath, const CodeIdentityRef &codeIdentity,
                               ErrorRef *error);

    // ---- Initializers behind the factories ----
    // Each returns false, with the error in `*error` when given (except where noted), when no
    // container results. `progress` may be null.

    // Opens the existing container: the read side's initWithCodeIdentity, then `codeIdentity`
    // becomes the owner.
    bool initWithCodeIdentity(const CodeIdentityRef &codeIdentity,
                              const std::optional<std::string> &homeDirectory, ErrorRef *error) override;
    // Creates the container: version 0 in memory, the owner's designated requirement as ACL, the
    // upgrade from version 0 (which lays out the folders and writes "Container.plist"), then the
    // migration. A failed migration leaves the upgraded container on disk.
    bool initWithNewContainerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                             const std::optional<std::string> &homeDirectory,
                                             bool ignoreMigrationFailures,
                                             orl::ScriptProgressObserver *progress, ErrorRef *error);
    // An in-memory container at the current version; nothing is written.
    bool initWithFakeContainerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                              const std::optional<std::string> &homeDirectory,
                                              ErrorRef *error);
    // See containerForSigningId.
    bool initWithExistingContainerForSigningId(const std::string &signingId,
                                               const std::optional<std::string> &homeDirectory,
                                               ErrorRef *error);

    // The migration decision of creation, made before anything is written: the owner's bundle
    // validated once (a validated identity becomes the owner), then the trust decision on it.
    // Trusted: `*script` is the migration built from that identity (without the preferences and
    // autosaved documents when the bundle identifier is not trusted as well,
    // homeFilesSkippedReason() saying why), a stream whose actions are made as they run. Not
    // trusted: `*script` is null, a log line says why
    // and the reason is kept in migrationSkippedReason(). False with the error when trust cannot
    // be decided (kCodeSigningErrorIO: the trust store or the bundle could not be read) or the
    // script cannot be built.
    bool prepareCreationMigration(std::shared_ptr<orl::MigrationStream> *script, ErrorRef *error);

    // For the initializers: set once, before the object is shared.
    void setOwner(CodeIdentityRef owner) { _owner.store(std::move(owner)); }
    void setCreated(bool created) { _created = created; }
    // Sets "MigrationState" in the in-memory metadata, or removes it when `state` is absent.
    void setMigrationState(const std::optional<std::string> &state);
    void setBackupPath(std::optional<std::string> path);
    // Sets the archive folder that backupPath(containerPath()) would name now: the clock is read
    // here; the random number is drawn and the text (a time-zone formatting) made on first use.
    void setBackupPathForNow();

  private:
    // The bundle factories' work; `progress` may be null. A bundle that cannot be read (an I/O
    // error) fails with the code-signing service's error instead of "application is not Velmed".
    static std::shared_ptr<ORLMutableContainer>
    containerForApplicationAtURL(const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory,
                                 ORLMutableContainerOptions options, orl::ScriptProgressObserver *progress,
                                 ErrorRef *error);
    // The option logic behind the factories; `progress` may be null.
    static std::shared_ptr<ORLMutableContainer>
    containerWithOptions(const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeDirectory,
                         ORLMutableContainerOptions options, orl::ScriptProgressObserver *progress,
                         ErrorRef *error);
    // What creating and faking share: the sandbox check, paths, owner, ACL and schema.
    bool initBareForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                 const std::optional<std::string> &homeDirectory, ErrorRef *error);
    // Saving without the version check (the upgrade writes the version its pass reached).
    // `synchronizeFolder` false: the folder is not synchronized after the rename (the file is,
    // before it), for the save that only records a finished migration (see finishCreationMigration).
    bool writeMetadata(ErrorRef *error, bool synchronizeFolder = true);
    bool upgrade(orl::ScriptProgressObserver *progress, ErrorRef *error);
    // Reads the metadata again and rebuilds the ACL from its "Identity".
    bool reloadAfterSave(ErrorRef *error);
    bool migrate(bool ignoreFailures, orl::ScriptProgressObserver *progress, ErrorRef *error);
    bool runMigration(const orl::MigrationStream &script, bool ignoreFailures,
                      orl::ScriptProgressObserver *progress, ErrorRef *error);
    // The owner as one validation of its bundle saw it: the owner when it is a validated
    // identity, else a new validation of the bundle at its location. Null without error when
    // there is no bundle there; null with the error when it cannot be read.
    StaticCodeIdentityRef validatedOwner(ErrorRef *error) const;
    // The migration from what the validation of `code` read, as a stream of actions made as they
    // run; without the preference and autosave parts unless `includeHomeFiles`. Null with the
    // error when it cannot be built.
    std::shared_ptr<orl::MigrationStream> migrationStreamFor(const StaticCodeIdentity &code,
                                                             bool includeHomeFiles, ErrorRef *error);

    // Removes the delete permission from the deny entries of the item's access-control list. POSIX
    // ACLs have no deny entries, so there is nothing to do; kept so that callers state the step.
    static void stripDenyDeleteACL(const std::string &path);

    std::atomic<CodeIdentityRef> _owner;
    bool _created = false;
    // The archive folder: its text, or the clock reading in milliseconds that makes it (with the
    // container path, which an initializer sets before it and nothing changes after) until the
    // first use draws its random number and formats it under _backupLock.
    mutable std::mutex _backupLock;
    mutable std::optional<std::string> _backupPath;
    orl::ScriptProgressObserver *_archiveObserver = nullptr;
    mutable std::optional<double> _pendingBackupMillis;
    // The archive folder's path (formatted now if pending); absent when there is none.
    std::optional<std::string> archiveFolderPath() const;
    // The same into `out` (its capacity reused); false, `out` unchanged, when there is none.
    bool archiveFolderPath(std::string &out) const;
    std::optional<std::string> _migrationSkippedReason;
    std::vector<orl::MigrationFailure> _migrationFailures;
    // The version the metadata on disk held when this object last read it: an upgrade pass finds
    // out by it whether another writer changed the file since (not by the in-memory version, which
    // a caller may have reset on purpose).
    uint64_t _versionRead = 0;
    // Runs creation's migration `migration` (prepared by prepareCreationMigration; nothing when
    // it was skipped) and, when nothing failed, the save that records it finished
    // (MigrationState removed).
    bool finishCreationMigration(const std::shared_ptr<orl::MigrationStream> &migration,
                                 bool ignoreMigrationFailures, orl::ScriptProgressObserver *progress,
                                 ErrorRef *error);
    // Finishes the creation of a container whose migration is "pending": decides trust again,
    // then records "skipped" or runs the migration as creation does.
    bool resumeCreationMigration(bool ignoreMigrationFailures, orl::ScriptProgressObserver *progress,
                                 ErrorRef *error);
    // Makes the archive folder that `cache` names, exclusively (another number when the name is
    // taken), and marks it as this object's.
    bool claimArchiveFolder(orl::ArchiveDescriptors &cache, orl::ContainerRun &run, ErrorRef *slot);
    // backupFile's move of the item `p` (open as `name` in the folder `from`; -1: by its path) to
    // `relative` in the archive folder (whose path, and the destination's, `cache` then holds).
    bool archiveItem(orl::ArchiveDescriptors &cache, orl::ContainerRun &run, const std::string &p,
                     std::string_view relative, int from, const std::string &name, ErrorRef *slot);
    std::optional<std::string> _homeFilesSkippedReason;
    // The archive folder backupFile resolved last (made on the first call).
    std::shared_ptr<orl::ArchiveDescriptors> _archiveDescriptors;
    // The innermost run of an operation that writes this container, while one is under way (a run
    // sets and restores it; see src/fs/ContainerRun.h).
    friend class orl::ContainerRun;
    orl::ContainerRun *_run = nullptr;
    // The container directory as the last run opened it, kept for the next run (which first checks
    // that the path still names it): its lock and its descriptor (see src/fs/ContainerDirectory.h).
    std::shared_ptr<const orl::ContainerDirectory> _containerDirectory;
};

// Writable containers are shared.
using ORLMutableContainerRef = std::shared_ptr<ORLMutableContainer>;
