// ORLContainer: the read-only view of one application's existing container, and the class
// operations that say where an application's container lives.
//
// A container is the directory base/"Library/Containers"/<container identifier>, where the base
// is the current enterprise persona's volume when the process runs as one, else the user's home
// directory. It holds the metadata file "Container.plist" (a property-list dictionary: "Version",
// "Identity" and optional keys, see the key constants below) and the "Data" directory that the
// application sees as its home. A legacy container has no metadata file but a raw "Identity" file
// (the compiled data of one code requirement) beside "Data"; it opens with version 0.
//
// Opening (the factories below) computes the paths, picks the layout schema (enterprise on a
// persona volume, else personal), loads the metadata (or the legacy "Identity"), checks that
// "Data" is a directory and builds the access-control list. Every factory makes an ORLContainer,
// never a subclass, and returns null with an error when the container cannot be opened. Nothing
// read from disk makes opening throw; only a broken installation does (a schema resource that
// cannot be loaded raises orl::HostException, see ORLContainerSchema).
//
// Container objects are reference-counted (std::shared_ptr) and made in two phases: a protected
// constructor, then an initializer that can fail. The writable subclass ORLMutableContainer
// overrides the designated initializer initWithHomeDirectory(home, containerPath, error) (and
// initWithCodeIdentity), which the other initializers reach through virtual calls, and calls the
// loaders again; it may set the path fields its own way through assignPathFields.
//
// Two values are made on first use rather than at opening, so that an opening whose caller never
// asks for them does not pay for them: the home directory's real path (homeDirPath) and the
// access-control list (requirementACL). Each is made once, by whichever thread asks first, and is
// the same for every later call.
//
// Thread-safety: the class operations may be called from any thread. A container is built on one
// thread; afterwards its paths, schema and ACL never change, and the getters may be called from
// any thread (the two values made on first use are made under a lock and published once).
// resetVersion (and the writable subclass's operations) change the in-memory metadata without
// locking: the owner must not call them while other threads read the object.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/ORLContainerACL.h>
#include <orl/PropertyList.h>
#include <orl/URL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ORLContainerArchivedFile;

class ORLContainerSchema;

// Keys of the metadata dictionary.
ORL_EXPORT extern const char *const kORLContainerVersionKey;  // "Version": integer, the layout version
ORL_EXPORT extern const char *const kORLContainerIdentityKey; // "Identity": array of requirement data
// "SandboxProfileData": data, opaque to the library.
ORL_EXPORT extern const char *const kORLContainerSandboxProfileDataKey;
// "SandboxProfileDataValidationInfo": dictionary, opaque here (its "Parameters" serve reopening).
ORL_EXPORT extern const char *const kORLContainerSandboxProfileDataValidationInfoKey;
// "MigrationState": string; absent when the migration of the application's data finished (and for
// containers made before the key existed). "pending": creation's migration has begun and not
// finished (written before it starts, removed by the save after it; the next creation or opening
// with Create finishes it). "skipped": creation did not migrate (the signer was not trusted);
// "MigrationSkippedReason" (string) says why.
ORL_EXPORT extern const char *const kORLContainerMigrationStateKey;
ORL_EXPORT extern const char *const kORLContainerMigrationSkippedReasonKey;
ORL_EXPORT extern const char *const kORLContainerMigrationStatePending; // "pending"
ORL_EXPORT extern const char *const kORLContainerMigrationStateSkipped; // "skipped"

class ORL_EXPORT ORLContainer : public std::enable_shared_from_this<ORLContainer> {
  public:
    virtual ~ORLContainer();
    ORLContainer(const ORLContainer &) = delete;
    ORLContainer &operator=(const ORLContainer &) = delete;

    // ---- Opening (factories) ----
    //
    // Each returns the container, or null with the error in `*error` when given (no factory of
    // this class returns null without one). A `homeDirectory` of std::nullopt means the process's
    // home directory (processHomeDirectory()) in every form. The location functions further down
    // take their home argument as it is: containerURLForCodeIdentity and
    // containerURLForApplicationAtURL with std::nullopt and no persona volume compute no location
    // (absent, no error), and currentPersonaOrHomeDirectoryOverride returns it absent.

    // The container of the application bundle at `bundleURL`: its static code identity (whose
    // error is returned unchanged when it cannot be made), then containerForCodeIdentity. The
    // first form uses the process's home directory.
    static std::shared_ptr<ORLContainer> containerForApplicationAtURL(const orl::URL &bundleURL,
                                                                      ErrorRef *error = nullptr);
    static std::shared_ptr<ORLContainer>
    containerForApplicationAtURL(const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory,
                                 ErrorRef *error = nullptr);
    // The container of a code identity in the persona volume, else `homeDirectory`. An absent or
    // unsandboxed identity fails with ORLContainerErrorNotSandboxed "application is not velmed";
    // a location that cannot be computed fails with containerURLForCodeIdentity's error.
    static std::shared_ptr<ORLContainer>
    containerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                             const std::optional<std::string> &homeDirectory, ErrorRef *error = nullptr);
    // The container of a signing identifier in the persona volume, else `homeDirectory` (the
    // process's home directory for the first form). An empty identifier gives no location and
    // fails with POSIX 100022 "no metadata path".
    static std::shared_ptr<ORLContainer> containerForAppSigningId(const std::string &signingId,
                                                                  ErrorRef *error = nullptr);
    static std::shared_ptr<ORLContainer>
    containerForAppSigningId(const std::string &signingId, const std::optional<std::string> &homeDirectory,
                             ErrorRef *error = nullptr);
    // Opening fails, with the error of the versioned load (the legacy attempt's error is never
    // reported), when:
    //  - there is no location: POSIX 100022 "no metadata path", no file path;
    //  - "Container.plist" cannot be read (and there is no legacy container): the read error (host
    //    domain 260, 257, ...); a permission error carries the diagnostic report
    //    (kORLContainerErrorsHasPermissionsDataKey);
    //  - "Data" is missing: POSIX <errno> "Missing container Data directory", file path dataPath;
    //  - "Data" is not a directory: it is renamed to "<dataPath>_<seconds>_<microseconds>" and the
    //    opening fails with POSIX <errno after the rename, 0 when it succeeded> "Misconfigured
    //    container Data directory (mode:0x<st_mode>, errno: <errno>)", file path dataPath;
    //  - the file is not a property list: the parser's error (host domain 259);
    //  - "Identity" is missing (also when the top level is not a dictionary), not an array, or
    //    holds a member that is not data, or "Version" is missing or not a number:
    //    ORLContainerErrorInvalidMetadata "key \"<key>\" missing from metadata" (a non-data
    //    member: "key \"Identity\" holds a <type> where data is expected").
    // Only a broken installation makes them raise: orl::HostException when a shared schema cannot
    // be loaded (see ORLContainerSchema::initWithSchema).

    // The largest legacy "Identity" file read: far above any compiled requirement (at most
    // 65,571 bytes), so that a hostile file cannot make opening read without bound.
    static constexpr size_t kMaxLegacyIdentitySize = 1u << 20;

    // ---- Metadata ----

    // The "Version" value read as a signed 32-bit integer (an integer's low 32 bits; a real
    // truncated and clamped to the 32-bit range) and widened with its sign: -1 reads as
    // UINT64_MAX. 0 when the metadata has no number there.
    uint64_t version() const;
    // Sets "Version" to the integer 0 in the in-memory metadata (nothing is written).
    void resetVersion();
    // Whether version() is at least the schema's current version.
    bool hasLatestSchema() const;
    // The "MigrationState" string ("pending": creation's migration has not finished; "skipped":
    // it did not run); absent when missing or not a string (the migration finished).
    std::optional<std::string> migrationState() const;
    // The "SandboxProfileData" value; absent when missing or not data.
    std::optional<orl::PlistData> sandboxProfileData() const;
    // The "SandboxProfileDataValidationInfo" value; absent when missing or not a dictionary.
    std::optional<orl::PlistDictionary> sandboxProfileDataValidationInfo() const;
    // The access-control list built from "Identity" (never null on an opened container). It is
    // built on the first call, from the "Identity" that the opening loaded (a requirement that
    // cannot be read is logged then, "Skipping unreadable code requirement: ...").
    ORLContainerACLRef requirementACL() const { return _acl.get(); }
    // The layout schema: the shared enterprise schema when a persona volume was present when the
    // container was opened, else the shared personal schema.
    std::shared_ptr<ORLContainerSchema> schema() const { return _schema; }
    // The loaded (or, for a legacy container, synthesized) metadata.
    const orl::PlistDictionary &metadata() const { return _metadata; }
    // Whether the container was opened as a legacy container (no metadata file, an "Identity" file).
    bool isLegacy() const { return _legacy; }

    // ---- Location (class operations) ----

    // The container identifier of a signing identifier: the identifier converted to ASCII (lossy:
    // letters lose their accents, other scripts are transliterated, what has no ASCII form becomes
    // a '-'), then every character other than A-Z, a-z, 0-9, '.', '-' and '_' replaced by '-'.
    // The result is as long as the ASCII form. Never fails; an empty identifier gives "".
    static std::string containerIdentifierForAppSigningId(const std::string &signingId);

    // The file URL of base/"Library/Containers"/<container identifier>. Absent, without error,
    // when the signing identifier or the base is absent or empty, or when the container identifier
    // is "." or ".." (it would name the containers folder itself or its parent).
    static std::optional<orl::URL>
    containerURLForAppSigningIdInBaseDirectory(const std::optional<std::string> &signingId,
                                               const std::optional<std::string> &baseDirectory);
    // As above with the base currentPersonaOrHomeDirectory().
    static std::optional<orl::URL> containerURLForAppSigningId(const std::optional<std::string> &signingId);
    // Identical to containerURLForAppSigningId(signingId): the home directory takes no part.
    static std::optional<orl::URL>
    containerURLForAppSigningIdAndHomeDirectory(const std::optional<std::string> &signingId,
                                                const std::optional<std::string> &homeDirectory);

    // The container URL of a code identity, in the persona volume or else `homeDirectory`.
    // Fails with POSIX 22 "no code identity" when `codeIdentity` is null, and with
    // ORLContainerErrorNotSandboxed "<location path or signing identifier> is not Velm-enabled"
    // when the code is not sandboxed (that error is built and logged only when `error` is
    // given). Absent without error when no location can be computed (empty signing identifier,
    // absent or empty home directory and no persona volume).
    static std::optional<orl::URL>
    containerURLForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                const std::optional<std::string> &homeDirectory, ErrorRef *error = nullptr);
    // The container URL of the application bundle at `bundleURL`: its static code identity, then
    // containerURLForCodeIdentity. A code identity that cannot be made fails with the
    // code-signing service's error, unchanged.
    static std::optional<orl::URL>
    containerURLForApplicationAtURL(const orl::URL &bundleURL,
                                    const std::optional<std::string> &homeDirectory,
                                    ErrorRef *error = nullptr);
    // As above with the process's home directory.
    static std::optional<orl::URL> containerURLForApplicationAtURL(const orl::URL &bundleURL,
                                                                   ErrorRef *error = nullptr);

    // The volume path of the current persona when it is an enterprise persona; absent when there
    // is no persona, it is of another type, or any persona query fails. Never an error.
    static std::optional<std::string> currentPersonaVolume();
    // The persona volume, else the user's home directory (the standard-directory lookup of kind
    // 103, else the process's home directory). Empty only when no home directory is known.
    static std::string currentPersonaOrHomeDirectory();
    // The persona volume, else `homeDirectory` (absent if absent).
    static std::optional<std::string>
    currentPersonaOrHomeDirectoryOverride(const std::optional<std::string> &homeDirectory);

    // ---- Paths ----

    // The user's home directory as a real path; absent when it could not be resolved. The real
    // path is resolved on the first call, not at opening: it is the state of the links on the way
    // to the home directory at that first call, and every later call returns the same value.
    const std::optional<std::string> &homeDirPath() const {
        if (_homeDirPathPending.load(std::memory_order_acquire)) resolveHomeDirPath();
        return _homeDirPath;
    }
    // The real path of the enterprise persona's volume; absent off a persona volume (or when the
    // volume's real path could not be resolved).
    const std::optional<std::string> &personaVolume() const { return _personaVolume; }
    // The container directory, its "Container.plist" and its "Data" directory. All three are
    // non-empty on every object whose initializer completed.
    const std::string &containerPath() const { return _containerPath; }
    const std::string &metadataPath() const { return _metadataPath; }
    const std::string &dataPath() const { return _dataPath; }
    // File URLs of containerPath() and dataPath(), made on each call.
    orl::URL baseURL() const;
    orl::URL dataURL() const;

    // Maps a file URL from the home directory into the data directory: a URL at or under
    // dataPath() is returned unchanged; one at or under homeDirPath() has that prefix replaced by
    // dataPath(); everything else (other paths, non-file URLs) is returned unchanged. "At or
    // under" means equal, or a prefix followed by "/". An absent or empty home directory is a
    // prefix of no path.
    orl::URL rebasedFileURL(const orl::URL &url) const;

    // The path for log lines and diagnostics: homeDirPath() + "/Library" (a plain string prefix)
    // becomes "~/Library"; any other path goes through the host path sanitizer, which hides the
    // user name, or becomes "<Failure of TzCopySanitizedPath()>" when the sanitizer gives nothing.
    std::string sanitizedPath(const std::string &path) const;

    // ---- Errors ----

    // Logs at debug level "Container error for path <path>: <message>", or "Container error:
    // <message>" without a path; then, when `error` is given, stores an error of `domain` and
    // `code` whose user information holds the localized description and, with a path, the file
    // path. Always returns false.
    bool setError(ErrorRef *error, const std::string &message, const std::optional<std::string> &path,
                  const std::string &domain, int64_t code) const;

    // Replaces the error in `*error` by its permission-diagnostic copy for this container's home
    // directory and container directory (ORLContainerErrorsRecordPermissionsError).
    void recordPermissionsError(const std::optional<std::string> &auxString,
                                const std::optional<std::string> &writePath,
                                const std::optional<std::string> &readPath, ErrorRef *error) const;

    // ---- Archive ----

    // Every archived copy of `relativePath` in this container's archive, newest first: the listing
    // of ORLContainerArchivedFile::archivedFilesWithPath with this container, failing as it does.
    // The object must be owned by a std::shared_ptr (every factory makes it so).
    std::optional<std::vector<std::shared_ptr<const ORLContainerArchivedFile>>>
    archivedFilesMatchingPath(const std::string &relativePath, ErrorRef *error = nullptr) const;

  protected:
    ORLContainer();

    // ---- Initializers (two-phase: the factories construct, then run one of these) ----
    // Each returns false, with the error in `*error` when given, when the container cannot be
    // opened (see the factories above for the errors).

    // With the process's home directory, then as below.
    bool initWithApplicationAtURL(const orl::URL &bundleURL, ErrorRef *error);
    // The bundle's static code identity (its error unchanged), then initWithCodeIdentity.
    bool initWithApplicationAtURL(const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory,
                                  ErrorRef *error);
    // The sandbox check ("application is not velmed"), then the designated initializer with the
    // path of the container URL that containerURLForCodeIdentity gives (which, after that check,
    // fails with no error; an absolute base's path is built in one string, without the URL).
    virtual bool initWithCodeIdentity(const CodeIdentityRef &codeIdentity,
                                      const std::optional<std::string> &homeDirectory, ErrorRef *error);
    // The designated initializer with the path of the container URL of `signingId` in
    // currentPersonaOrHomeDirectoryOverride(homeDirectory) (empty for an empty identifier).
    bool initWithAppSigningId(const std::string &signingId, const std::optional<std::string> &homeDirectory,
                              ErrorRef *error);
    // The designated initializer with the URL's path (an empty path when absent).
    bool initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                               const std::optional<orl::URL> &containerURL, ErrorRef *error);
    // The designated initializer: path fields (initPathFields), schema by persona volume, the
    // versioned load, else the legacy load, then the ACL from "Identity". When both loads fail the
    // versioned load's error is reported. A subclass that overrides it keeps the URL form visible
    // with `using ORLContainer::initWithHomeDirectory;`.
    virtual bool initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                                       const std::string &containerPath, ErrorRef *error);

    // ---- Loaders ----

    // Reads "Container.plist" (at most orl::kPlistMaxInputSize bytes), checks "Data", parses the
    // file into _metadata (before the key checks) and checks "Identity" and "Version". Failures
    // are listed with the factories above. Logs "tryLoadVersionedContainer: <dataPath> version:
    // <version>" at debug level on success. A local error slot stands in for a null `error`.
    virtual bool tryLoadVersionedContainer(ErrorRef *error = nullptr);
    // The "Version" that "Container.plist" holds on disk now, read as version() reads it; absent
    // when the file cannot be read or parsed. Changes nothing in memory.
    std::optional<uint64_t> versionOnDisk() const;
    // Reads the legacy "Identity" file beside "Data" (a regular file of at most
    // kMaxLegacyIdentitySize bytes) and synthesizes {"Version": 0, "Identity": [its contents]}.
    // Fails with the read error (with the permission report for a permission error), with POSIX
    // 100022 "no container path" when there is no location (nothing is read), and with host code
    // 4 "legacy container has no data directory" (file path dataPath) when "Data" is not a
    // directory. Logs "tryLoadOldContainer: existing container: <dataPath>" at debug level.
    virtual bool tryLoadOldContainer(ErrorRef *error = nullptr);

    // The read side's path initialization: `_homeDirPath` = the real path of `homeDirectory`
    // (absent when absent or when it cannot be resolved; resolved on first use, see homeDirPath);
    // `_containerPath` = `containerPath`;
    // the metadata and data paths beside it; `_personaVolume` = the real path of
    // currentPersonaVolume() (absent when there is none or it cannot be resolved). Stores in
    // `*personaVolumeFound`, when given, whether a persona volume was found, before its real path
    // was resolved (the schema choice rests on that). Returns false, setting nothing, when
    // `containerPath` is empty: there is no location.
    bool initPathFields(const std::optional<std::string> &homeDirectory, const std::string &containerPath,
                        bool *personaVolumeFound = nullptr);

    // Sets the path fields as given, without resolving anything: the metadata path is
    // `containerPath` + "Container.plist", the data path `dataPath` when given, else
    // `containerPath` + "Data". For initializers that take their paths elsewhere.
    void assignPathFields(std::optional<std::string> homeDirPath, std::optional<std::string> personaVolume,
                          std::string containerPath, std::optional<std::string> dataPath = std::nullopt);

    // The access-control list of a container: one that was set, or one still to be built from the
    // "Identity" array of a metadata dictionary, on first use. Reads (get, operator bool and ->)
    // build it; any thread may read, the build happens once under a lock. Assigning sets it.
    class LazyRequirementACL {
      public:
        LazyRequirementACL() = default;
        LazyRequirementACL(const LazyRequirementACL &) = delete;
        LazyRequirementACL &operator=(const LazyRequirementACL &) = delete;
        // Sets the list (null included); nothing is built from metadata afterwards.
        LazyRequirementACL &operator=(ORLContainerACLRef acl);
        // To be built from `(*metadata)["Identity"]` (data items only; none: an empty list) on the
        // first read. `metadata` must outlive the pending state.
        void buildOnFirstUse(const orl::PlistDictionary *metadata);
        // Builds a pending list now, from the metadata as it is: before that metadata is replaced.
        void buildIfPending() const {
            if (_pending.load(std::memory_order_acquire)) build();
        }
        // The list, built first when pending.
        ORLContainerACLRef get() const {
            buildIfPending();
            return _acl;
        }
        // Whether there is a list (a pending one is built first).
        explicit operator bool() const { return get() != nullptr; }
        // The list's members (a pending one is built first).
        const ORLContainerACL *operator->() const {
            buildIfPending();
            return _acl.get();
        }

      private:
        void build() const;
        mutable ORLContainerACLRef _acl;
        mutable const orl::PlistDictionary *_source = nullptr;
        mutable std::atomic<bool> _pending{false};
        mutable std::mutex _mutex;
    };

    // The metadata, mutable (nested containers included); the ACL; the schema.
    orl::PlistDictionary _metadata;
    LazyRequirementACL _acl;
    std::shared_ptr<ORLContainerSchema> _schema;
    // Set by the versioned load: "Data" itself (not a link) is a folder with the owner's full
    // access and neither the immutable nor the append-only flag, as seen during the opening.
    bool _dataOwnerAccessible = false;
    // Set by the versioned load: whether it read the metadata file, and whether the file it read
    // was a regular file with one name, the owner's read and write access and neither flag (as
    // statx of the opened file showed; through a link, the link's target).
    bool _metadataRead = false;
    bool _metadataOwnerAccessible = false;

  private:
    // Resolves a pending home directory to its real path, once (homeDirPath).
    void resolveHomeDirPath() const;

    // While `_homeDirPathPending` is set, `_homeDirPath` holds the home directory as given; the
    // first homeDirPath() replaces it by its real path under `_homeDirPathMutex` and clears the flag.
    mutable std::optional<std::string> _homeDirPath;
    mutable std::atomic<bool> _homeDirPathPending{false};
    mutable std::mutex _homeDirPathMutex;
    std::optional<std::string> _personaVolume;
    std::string _containerPath;
    std::string _metadataPath;
    std::string _dataPath;
    bool _legacy = false;
};

// Records diagnostics for the operation just performed: when `succeeded` is false and `*error`
// holds a permission error, replaces it by the annotated copy for the container's home directory
// and container directory (ORLContainer::recordPermissionsError). Without a container directory
// the error becomes ORLContainerErrorInvalidPathSpecification "Could not get container base path
// from container:<address>"; without a home directory (or without a container) it keeps its
// domain, code and entries and its description becomes "Could not get userHomeDirectory() from
// container: <address> -- <old description>". Returns `succeeded` unchanged.
ORL_EXPORT bool recordPermissionsError(const ORLContainer *container,
                                       const std::optional<std::string> &auxString, bool succeeded,
                                       const std::optional<std::string> &writePath,
                                       const std::optional<std::string> &readPath, ErrorRef *error);
