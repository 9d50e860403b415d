// ORLContainer: the read-only view of one application's container, and the class operations that
// say where an application's container lives.
//
// A container is the directory base/"Library/Containers"/<container identifier>, where the base
// is the current enterprise persona's volume when the process runs as one, else the user's home
// directory. It holds the metadata file "Container.plist" and the "Data" directory that the
// application sees as its home.
//
// Container objects are reference-counted (std::shared_ptr) and made in two phases: a protected
// constructor, then an initializer that can fail. This class provides the path fields and the
// protected path initializer that metadata loading and the public factories build on; the
// writable subclass ORLMutableContainer may set the path fields its own way through
// assignPathFields. Initializers that the writable subclass overrides are virtual.
//
// Thread-safety: the class operations may be called from any thread. The path fields are set once
// while the object is initialized, on one thread, and never change afterwards; the getters
// therefore read immutable data and are safe from any thread without locking.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/URL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ORLContainerArchivedFile;

class ORL_EXPORT ORLContainer : public std::enable_shared_from_this<ORLContainer> {
  public:
    virtual ~ORLContainer();
    ORLContainer(const ORLContainer &) = delete;
    ORLContainer &operator=(const ORLContainer &) = delete;

    // ---- Location (class operations) ----

    // The container identifier of a signing identifier: the identifier converted to ASCII (lossy:
    // letters lose their accents, other scripts are transliterated, what has no ASCII form becomes
    // a '-'), then every character other than A-Z, a-z, 0-9, '.', '-' and '_' replaced by '-'.
    // The result is as long as the ASCII form. Never fails; an empty identifier gives "".
    static std::string containerIdentifierForAppSigningId(const std::string &signingId);

    // The file URL of base/"Library/Containers"/<container identifier>. Absent, without error,
    // when the signing identifier or the base is absent or empty.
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

    // The user's home directory as a real path; absent when it could not be resolved.
    const std::optional<std::string> &homeDirPath() const { return _homeDirPath; }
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
    void recordPermissionsError(ErrorRef *error, const std::optional<std::string> &auxString,
                                const std::optional<std::string> &writePath,
                                const std::optional<std::string> &readPath) const;

    // ---- Archive ----

    // Every archived copy of `relativePath` in this container's archive, newest first: the listing
    // of ORLContainerArchivedFile::archivedFilesWithPath with this container, failing as it does.
    // The object must be owned by a std::shared_ptr (every factory makes it so).
    std::optional<std::vector<std::shared_ptr<const ORLContainerArchivedFile>>>
    archivedFilesMatchingPath(const std::string &relativePath, ErrorRef *error = nullptr) const;

  protected:
    ORLContainer();

    // The read side's path initialization: `_homeDirPath` = the real path of `homeDirectory`
    // (absent when absent or when it cannot be resolved); `_containerPath` = `containerPath`;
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

  private:
    std::optional<std::string> _homeDirPath;
    std::optional<std::string> _personaVolume;
    std::string _containerPath;
    std::string _metadataPath;
    std::string _dataPath;
};
