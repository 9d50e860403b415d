// ORLGroupContainer: the container that the applications of one application group share.
//
// The platform names its place: "<home>/Library/Group Containers/<group identifier>" for the
// process's home directory (processHomeDirectory, honouring the in-process home override). A group
// container has no metadata file, no version and no "Data" folder: its data directory is the
// container directory itself. Bringing it up to date creates its standard folders, each with
// mode 0700, in this order: "Library/Application Support", "Library/Caches",
// "Library/Preferences". They are created beneath the container directory's own descriptor,
// never following a symbolic link planted inside it.
//
// Callers: services that hand an application its group containers; anyone may call it.
// Thread-safety: an object never changes after it is made and may be used from any thread; the
// disk state it reports is read on each call. Two upgrades of one container at once are harmless.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/ORLMutableContainer.h>
#include <orl/URL.h>

#include <memory>
#include <optional>
#include <string>

class ORL_EXPORT ORLGroupContainer {
  public:
    virtual ~ORLGroupContainer();

    // The group container's location for `groupIdentifier`, or absent for an absent or empty
    // identifier, or when the platform has none (no home directory; an identifier with a NUL, or
    // that names no place below "Group Containers").
    static std::optional<orl::URL>
    containerURLForApplicationGroupIdentifier(const std::optional<std::string> &groupIdentifier);

    // Makes the container object for `groupIdentifier` (initWithApplicationGroupIdentifier). Null
    // on failure, with the error in `*error` when given. `baseDirectory` plays no part.
    static std::shared_ptr<ORLGroupContainer>
    containerForApplicationGroupIdentifier(const std::optional<std::string> &groupIdentifier,
                                           const std::optional<std::string> &baseDirectory,
                                           ORLMutableContainerOptions options, ErrorRef *error = nullptr);

    // Whether a directory stands at the location (a symbolic link is not followed). When the
    // look is refused for lack of permission, the owner's access is repaired (restorePermissions)
    // and the look repeated, after at most three repairs; a repair that changes nothing, a
    // missing entry and any other failure give false.
    bool hasLatestSchema() const;

    // Succeeds at once, touching nothing, when hasLatestSchema() is true. Otherwise creates the
    // container directory (with its missing parents, mode 0700) and then, beneath it, the three
    // standard folders with their missing parents, each new folder with mode 0700; existing
    // folders are left as they are. The first failure returns false with the host file
    // services' error (folders made before it stay): a non-directory or a symbolic link in the
    // way is refused (host code 516 at a folder's own place, 512 on the way to it, with ENOTDIR
    // or ELOOP underneath), never followed.
    bool upgradeAndReturnError(ErrorRef *error = nullptr) const;

    // A file URL of the container directory, which is also the data directory.
    orl::URL dataURL() const;

    // The group identifier, and the group container's directory.
    const std::string &groupName() const { return _groupName; }
    const std::string &containerPath() const { return _containerPath; }

  protected:
    ORLGroupContainer();

    // Checks, in order, and fails with ORLContainerErrorInvalidGroupIdentifier:
    //   absent:                          "application group identifier is nil"
    //   contains U+0000:                 "application group identifier "<G>" contains nul character"
    //   a "." or ".." path component:    "application group identifier "<G>" contains components
    //                                    that would lead to path-traversal"
    //   no path components (""):         "application group identifier is empty"
    //   no location from the platform:   "failed to get container path for application group "<G>""
    //   something other than a directory (a symbolic link included) at the location:
    //                                    "application group container not a directory: <path>"
    // Then stores the identifier and the location and, with Create or Upgrade among `options`,
    // runs upgradeAndReturnError, whose failure is returned with its error. `baseDirectory` plays
    // no part.
    bool initWithApplicationGroupIdentifier(const std::optional<std::string> &groupIdentifier,
                                            const std::optional<std::string> &baseDirectory,
                                            ORLMutableContainerOptions options, ErrorRef *error);

  private:
    std::string _groupName;
    std::string _containerPath;
};

// How group containers are held.
using ORLGroupContainerRef = std::shared_ptr<ORLGroupContainer>;
