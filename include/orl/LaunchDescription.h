// LaunchDescription: what an application is started with inside its container, in one call. A
// launcher (orlctl run, or any other) turns it into a sandbox: the environment the application
// gets and the file-system view it sees, in which its container's Data directory stands in for
// the home.
//
// LaunchDescription::forApplicationAtURL first checks the application: its bundle must validate
// against its signature as it is now, it must be sandboxed ("com.tevik.security.app-sandbox"),
// and when its container exists, the container's access-control list must allow it. It then
// opens and upgrades the container, or creates it as orlctl create does (ORLMutableContainer's
// option Create: the user's data is migrated only for a signer that the signer trust store
// trusts), makes the folder for TMPDIR, and lays out the application's group containers.
//
// The environment holds nothing of the caller's unless LaunchOptions::passEnvironment names it:
//   HOME             the container's Data directory
//   XDG_CONFIG_HOME  Data/.config          XDG_DATA_HOME   Data/.local/share
//   XDG_CACHE_HOME   Data/.cache           XDG_STATE_HOME  Data/.local/state
//   TMPDIR           Data/.cache/tmp (made when missing; caches are not backed up)
//   PATH             kLaunchSearchPath (a fixed system search path, not the caller's)
// The file-system view, in the order a launcher must build it (a later mount covers an earlier):
//   the system folders read-only (/usr, /etc and the /bin, /sbin and /lib* that exist; links
//   such as /bin -> usr/bin are recreated as links), /proc and /dev of the sandbox's own, a
//   private /tmp, the real home hidden under an empty folder that may be searched but not listed
//   (mode 0111), the Data directory read-write at its own path, each granted group container
//   read-write at its own path, and the application bundle read-only at its own path.
// Nothing else of the host is in the view: no other home, no /run (so no session bus and no
// display socket), no devices beyond the sandbox's own /dev.
//
// Entitlements read (besides the sandbox entitlement):
//   "com.tevik.security.application-groups"  an array of application group identifiers (one
//       string names one group); each
//       group container "<home>/Library/Group Containers/<G>" is made when missing and shown
//       read-write. A group is granted only when the signer trust store trusts the
//       application's signer key for G as it would for a signing identifier (an ad-hoc signed
//       application gets a group only through an ad-hoc pin for G): any key can sign any claim.
//   "com.tevik.security.network"  the boolean true: the sandbox shares the host's network;
//       otherwise it has none.
//
// Callers: launchers and tools (orlctl run, orlctl env). Thread-safety: forApplicationAtURL
// writes the container and may be called from any thread, but not for one container from two
// threads at once (use one thread, or the registry's serial queue); a description is immutable
// once made and may be shared.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/ScriptProgressObserver.h>
#include <orl/URL.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orl {

// The entitlement that lists an application's group identifiers (an array of strings).
ORL_EXPORT extern const char *const kApplicationGroupsEntitlement;
// The entitlement that gives an application the network (the boolean true).
ORL_EXPORT extern const char *const kNetworkEntitlement;
// The PATH of a launched application.
ORL_EXPORT extern const char *const kLaunchSearchPath;

// One step of the file-system view.
struct ORL_EXPORT LaunchMount {
    // What the step makes.
    enum class Kind {
        ReadOnlyBind, // `source` of the host shown read-only at `destination`
        Bind,         // `source` of the host shown read-write at `destination`
        Symlink,      // a symbolic link at `destination` whose target text is `source`
        Tmpfs,        // an empty in-memory folder at `destination`, with `mode` when given
        Proc,         // the sandbox's own /proc at `destination`
        Dev,          // the sandbox's own minimal /dev at `destination`
    };
    Kind kind = Kind::ReadOnlyBind; // what the step makes
    std::string source;             // the host's path, or a link's target text
    std::string destination;        // where it shows in the sandbox
    std::optional<unsigned> mode;   // a tmpfs folder's mode, when given

    // Steps compare field by field.
    bool operator==(const LaunchMount &) const = default;
};

// "ro-bind", "bind", "symlink", "tmpfs", "proc", "dev".
ORL_EXPORT const char *launchMountKindName(LaunchMount::Kind kind);

// What a launch may be told besides the application and the home.
struct ORL_EXPORT LaunchOptions {
    // Names of the caller's environment variables to carry over when they are set. A name that
    // the description sets itself (HOME, PATH, TMPDIR, XDG_...) keeps the description's value.
    // A name that is empty or holds "=" or a NUL fails the call.
    std::vector<std::string> passEnvironment;
    // When the container is created: go on when a migration action fails.
    bool ignoreMigrationFailures = false;
    // Hears the actions of an upgrade or creation; may be null.
    ScriptProgressObserver *progress = nullptr;
};

// One group container of the view.
struct ORL_EXPORT LaunchGroupContainer {
    std::string identifier; // the application group identifier
    std::string path;       // its group container, shown at the same path
};

class ORL_EXPORT LaunchDescription {
  public:
    // Checks the application bundle at `bundleURL` and describes its launch for the home
    // `homeDirectory` (absent: the process's home; it must be an existing absolute folder).
    // Null on failure, with the error in `*error` when given, and nothing started:
    //  - the bundle cannot be read (missing, malformed, unsigned, bad signature): the
    //    code-signing service's error (kCodeSigningErrorBundleNotFound for no bundle);
    //  - its contents do not match its signature: kCodeSigningErrorContentsModified;
    //  - not sandboxed: ORLContainerErrorNotSandboxed "application is not Velmed";
    //  - the existing container's ACL does not allow it: POSIX EPERM "application <id> at <path>
    //    is not allowed to use the container <path>: its signer or code does not satisfy the
    //    container's requirements";
    //  - the "Executable" of Contents/Bundle.plist is missing, not a regular file, not
    //    executable, or outside the bundle (an absolute path, "..", a link that leaves it):
    //    kCodeSigningErrorBundleMalformed "executable "<name>" of bundle <path> <why>";
    //  - the home is not an existing absolute folder, or is "/" or holds a system folder (it
    //    could not be hidden): POSIX 100022 with the reason;
    //  - opening, upgrading or creating the container, or making TMPDIR's folder: their error;
    //  - the bundle lies in the Data directory or a granted group container (the application
    //    could change it between the check and the start): POSIX EPERM;
    //  - a group entitlement that is not an array of strings, a group the signer is not
    //    trusted for (POSIX EPERM "application group <G> is not granted to <id>: ..."), a group
    //    container that cannot be made (ORLGroupContainer's error) or that lies outside the home;
    //  - an invalid name in options.passEnvironment: POSIX 100022.
    static std::shared_ptr<const LaunchDescription>
    forApplicationAtURL(const URL &bundleURL, const std::optional<std::string> &homeDirectory,
                        const LaunchOptions &options = {}, ErrorRef *error = nullptr);

    // The environment, in a fixed order (the description's own variables first).
    const std::vector<std::pair<std::string, std::string>> &environment() const { return _environment; }
    // The file-system view, in the order it must be built.
    const std::vector<LaunchMount> &mounts() const { return _mounts; }
    // Whether the sandbox shares the host's network.
    bool sharesNetwork() const { return _network; }
    // The absolute path of the program to start (inside the bundle, as the view shows it).
    const std::string &executablePath() const { return _executable; }
    // The folder to start in: the Data directory.
    const std::string &workingDirectory() const { return _dataPath; }

    // What the description was made for: the application's signing identifier and bundle, the
    // home, the container and its Data directory, the group containers shown read-write.
    const std::string &signingIdentifier() const { return _signingIdentifier; }
    const std::string &bundlePath() const { return _bundlePath; }
    const std::string &homeDirectory() const { return _homeDirectory; }
    const std::string &containerPath() const { return _containerPath; }
    const std::string &dataPath() const { return _dataPath; }
    const std::vector<LaunchGroupContainer> &groupContainers() const { return _groups; }
    // Whether this call created the container.
    bool createdContainer() const { return _created; }
    // Why creating it did not migrate the user's data (see ORLMutableContainer), when it did not.
    const std::optional<std::string> &migrationSkippedReason() const { return _migrationSkippedReason; }

  private:
    std::vector<std::pair<std::string, std::string>> _environment;
    std::vector<LaunchMount> _mounts;
    bool _network = false;
    std::string _executable;
    std::string _signingIdentifier;
    std::string _bundlePath;
    std::string _homeDirectory;
    std::string _containerPath;
    std::string _dataPath;
    std::vector<LaunchGroupContainer> _groups;
    bool _created = false;
    std::optional<std::string> _migrationSkippedReason;
};

} // namespace orl
