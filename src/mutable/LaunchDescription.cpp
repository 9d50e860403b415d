#include <orl/CodeIdentity.h>
#include <orl/HomeDirectoryOverride.h>
#include <orl/LaunchCheck.h>
#include <orl/LaunchDescription.h>
#include <orl/Log.h>
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLGroupContainer.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>
#include <orl/SignerTrustStore.h>

#include "codesign/CodeSigningError.h"
#include "platform/ScopedDescriptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orl {

const char *const kApplicationGroupsEntitlement = "com.tevik.security.application-groups";
const char *const kNetworkEntitlement = "com.tevik.security.network";
const char *const kLaunchSearchPath = "/usr/local/bin:/usr/bin:/bin";

const char *launchMountKindName(LaunchMount::Kind kind) {
    switch (kind) {
    case LaunchMount::Kind::ReadOnlyBind:
        return "ro-bind";
    case LaunchMount::Kind::Bind:
        return "bind";
    case LaunchMount::Kind::Symlink:
        return "symlink";
    case LaunchMount::Kind::Tmpfs:
        return "tmpfs";
    case LaunchMount::Kind::Proc:
        return "proc";
    case LaunchMount::Kind::Dev:
        return "dev";
    }
    return "?";
}

namespace {

// The host folders shown read-only, when they exist.
constexpr std::array<const char *, 8> kSystemFolders = {"/usr", "/etc",   "/bin",   "/sbin",
                                                        "/lib", "/lib32", "/lib64", "/libx32"};
// The hidden home: it may be searched (to reach Data) but not listed.
constexpr unsigned kHiddenHomeMode = 0111;
// TMPDIR, relative to the Data directory.
constexpr const char *kTemporaryFolder = ".cache/tmp";

bool invalidInput(ErrorRef *error, const std::string &message) {
    return containerSetError(error, kPOSIXErrorDomain, kPOSIXInvalidInputCode, message);
}

bool refused(ErrorRef *error, const std::string &message) {
    return containerSetError(error, kPOSIXErrorDomain, EPERM, message);
}

// The check a launcher makes before it hands `container` to `code`: the bundle's contents match
// its signature as they are now, the code is sandboxed, and (for a container it did not just
// create) the container's access-control list allows it.
bool checkApplicationMayUseContainer(const StaticCodeIdentity &code, const ORLContainer *container,
                                     ErrorRef *error) {
    if (!container) {
        if (!code.checkValidity(error)) return false;
        if (!code.isVelmed())
            return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorNotSandboxed,
                                     "application is not Velmed");
        return true;
    }
    return checkContainerAllowsCode(*container, code, error);
}

// The real path of an existing absolute folder `home`, which can be hidden without hiding the
// system.
std::optional<std::string> checkedHome(const std::string &home, ErrorRef *error) {
    if (home.empty() || home[0] != '/') {
        invalidInput(error, fmt::format("home directory \"{}\" is not an absolute path", home));
        return std::nullopt;
    }
    char real[PATH_MAX];
    struct stat st {};
    if (!realpath(home.c_str(), real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        invalidInput(error, fmt::format("no home directory at {}", home));
        return std::nullopt;
    }
    const std::string path = real;
    for (const char *folder : kSystemFolders) {
        if (path == "/" || path::isAtOrUnder(folder, path)) {
            invalidInput(error,
                         fmt::format("home directory {} holds the system folder {}: it cannot be hidden",
                                     path, folder));
            return std::nullopt;
        }
    }
    return path;
}

// The absolute path of the bundle's executable, checked: a regular, executable file beneath the
// bundle, reached without leaving it.
std::optional<std::string> checkedExecutable(const std::string &bundlePath, const std::string &executable,
                                             ErrorRef *error) {
    auto fail = [&](const std::string &why) {
        codeSigningError(error, kCodeSigningErrorBundleMalformed,
                         fmt::format("executable \"{}\" of bundle {} {}", executable, bundlePath, why),
                         bundlePath);
        return std::nullopt;
    };
    if (executable.empty()) return fail("is missing");
    ScopedDescriptor root(::open(bundlePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return fail(fmt::format("cannot be looked at: {}", std::strerror(errno)));
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename somewhere in the system raced with a ".." on the way; look again.
    ScopedDescriptor item;
    for (int attempt = 0; attempt < 64; ++attempt) {
        item = ScopedDescriptor(
            static_cast<int>(syscall(SYS_openat2, root.get(), executable.c_str(), &how, sizeof how)));
        if (item.valid() || errno != EAGAIN) break;
    }
    if (!item.valid()) {
        if (errno == ENOENT) return fail("is missing");
        if (errno == EXDEV) return fail("lies outside the bundle");
        return fail(fmt::format("cannot be opened: {}", std::strerror(errno)));
    }
    struct stat st {};
    if (fstat(item.get(), &st) != 0)
        return fail(fmt::format("cannot be looked at: {}", std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    if ((st.st_mode & 0111) == 0) return fail("is not executable");
    return path::normalized(path::appendingComponent(bundlePath, executable));
}

// The system folders of the host as mounts: folders read-only, links as links.
void addSystemMounts(std::vector<LaunchMount> &mounts) {
    for (const char *folder : kSystemFolders) {
        struct stat st {};
        if (lstat(folder, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(folder, target, sizeof target - 1);
            if (n <= 0) continue;
            mounts.push_back(
                {LaunchMount::Kind::Symlink, std::string(target, static_cast<size_t>(n)), folder, {}});
        } else if (S_ISDIR(st.st_mode)) {
            mounts.push_back({LaunchMount::Kind::ReadOnlyBind, folder, folder, {}});
        }
    }
}

// Whether the signer of `code` may have the group `group`: the trust store vouches for its key
// (or, ad hoc, its exact code) for `group` as it would for a signing identifier.
bool groupGranted(const StaticCodeIdentity &code, const SignerTrustStore &store, const std::string &group) {
    if (code.signerKey()) return store.isSignerTrusted(*code.signerKey(), group);
    return store.isAdHocPinned(code.codeDigest(), group);
}

// The group containers that the entitlements of `code` name and the trust store grants, made when
// missing; each must lie in `home`.
bool collectGroups(const StaticCodeIdentity &code, const std::string &home,
                   std::vector<LaunchGroupContainer> &groups, ErrorRef *error) {
    const auto entitlements = code.entitlements();
    const PlistValue *value = entitlements ? entitlements->find(kApplicationGroupsEntitlement) : nullptr;
    if (!value) return true;
    // One string names one group.
    const PlistArray single = value->isString() ? PlistArray{*value} : PlistArray{};
    const PlistArray *list = value->isString() ? &single : value->asArray();
    if (!list || std::any_of(list->begin(), list->end(), [](const PlistValue &v) { return !v.isString(); }))
        return invalidInput(error, fmt::format("entitlement {} of {} is not an array of strings",
                                               kApplicationGroupsEntitlement, code.signingIdentifier()));
    if (list->empty()) return true;
    const SignerTrustStoreRef store = SignerTrustStore::loadDefault();
    const std::string groupsFolder = path::appendingComponent(home, "Library/Group Containers");
    for (const PlistValue &member : *list) {
        const std::string &group = *member.asString();
        if (std::any_of(groups.begin(), groups.end(),
                        [&](const LaunchGroupContainer &g) { return g.identifier == group; }))
            continue;
        if (!groupGranted(code, *store, group))
            return refused(error, fmt::format("application group {} is not granted to {}: the signer trust "
                                              "store does not trust its signer for {}",
                                              group, code.signingIdentifier(), group));
        auto container = ORLGroupContainer::containerForApplicationGroupIdentifier(
            group, std::nullopt, ORLMutableContainerOptionCreate, error);
        if (!container) return false;
        if (!path::isAtOrUnder(container->containerPath(), groupsFolder) ||
            container->containerPath() == groupsFolder)
            return invalidInput(error, fmt::format("group container {} of {} is not in {}",
                                                   container->containerPath(), group, groupsFolder));
        groups.push_back({group, container->containerPath()});
    }
    return true;
}

bool validVariableName(const std::string &name) {
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

// The folder of TMPDIR inside the Data directory, made through the container's own file manager
// (beneath the container, never through a link planted in Data) when it is not a folder yet.
bool makeTemporaryFolder(const std::shared_ptr<ORLMutableContainer> &container, ErrorRef *error) {
    struct stat st {};
    const std::string path = path::appendingComponent(container->dataPath(), kTemporaryFolder);
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    ORLContainerFileManager fileManager(container);
    return ORLContainerAction::actionMakeDirectory(std::string("~/") + kTemporaryFolder)
        ->performWithContainer(*container, fileManager, error);
}

// The container `code` is launched in, as `create` leaves it: opened and upgraded when its ACL
// allows the code, created when there is none, and a creation that was cut short finished (for
// the code the container allows only). Null with the error otherwise.
std::shared_ptr<ORLMutableContainer> containerForLaunch(const StaticCodeIdentityRef &code,
                                                        const std::string &home, const LaunchOptions &options,
                                                        ErrorRef *error) {
    auto creation = ORLMutableContainerOptionCreate;
    if (options.ignoreMigrationFailures) creation |= ORLMutableContainerOptionIgnoreMigrationFailures;
    const auto createOrFinish = [&] {
        return options.progress ? ORLMutableContainer::containerForCodeIdentity(code, home, creation,
                                                                                *options.progress, error)
                                : ORLMutableContainer::containerForCodeIdentity(code, home, creation, error);
    };
    std::shared_ptr<ORLMutableContainer> container =
        ORLMutableContainer::containerForCodeIdentity(code, home, ORLMutableContainerOptions::None, nullptr);
    if (!container) {
        container = createOrFinish();
        if (!container) return nullptr;
        // Opened after all (another process made it meanwhile): its ACL decides.
        if (!container->isNewlyCreatedContainer() &&
            !checkApplicationMayUseContainer(*code, container.get(), error))
            return nullptr;
        return container;
    }
    if (!checkApplicationMayUseContainer(*code, container.get(), error)) return nullptr;
    if (container->migrationState() == std::optional<std::string>(kORLContainerMigrationStatePending)) {
        container = createOrFinish();
        if (!container) return nullptr;
    }
    const bool upgraded = options.progress ? container->upgradeAndReturnError(*options.progress, error)
                                           : container->upgradeAndReturnError(error);
    return upgraded ? container : nullptr;
}

} // namespace

std::shared_ptr<const LaunchDescription>
LaunchDescription::forApplicationAtURL(const URL &bundleURL, const std::optional<std::string> &homeDirectory,
                                       const LaunchOptions &options, ErrorRef *error) {
    for (const auto &name : options.passEnvironment)
        if (!validVariableName(name)) {
            invalidInput(error, fmt::format("invalid environment variable name \"{}\"", name));
            return nullptr;
        }
    const auto home = checkedHome(homeDirectory ? *homeDirectory : processHomeDirectory(), error);
    if (!home) return nullptr;
    char realBundle[PATH_MAX];
    const std::string bundlePath =
        realpath(bundleURL.path().c_str(), realBundle) ? std::string(realBundle) : bundleURL.path();
    // Validated once: the checks below, the container's ACL and a creation all answer for the
    // bytes this validation read.
    const StaticCodeIdentityRef code =
        StaticCodeIdentity::createValidatedWithURL(URL::fileURLWithPath(bundlePath), error);
    if (!code || !checkApplicationMayUseContainer(*code, nullptr, error)) return nullptr;
    const auto executable = checkedExecutable(bundlePath, code->executablePath(), error);
    if (!executable) return nullptr;

    const auto container = containerForLaunch(code, *home, options, error);
    if (!container) return nullptr;
    if (!makeTemporaryFolder(container, error)) return nullptr;

    auto description = std::make_shared<LaunchDescription>();
    LaunchDescription &d = *description;
    if (!collectGroups(*code, *home, d._groups, error)) return nullptr;
    // A bundle the application itself can change (from another instance running meanwhile)
    // could be swapped between the check and the start.
    std::vector<std::string> writable{path::normalized(container->dataPath())};
    for (const auto &group : d._groups)
        writable.push_back(group.path);
    for (const auto &folder : writable)
        if (path::isAtOrUnder(bundlePath, folder)) {
            refused(error, fmt::format("application bundle {} lies in {}, which the application can change",
                                       bundlePath, folder));
            return nullptr;
        }
    const auto entitlements = code->entitlements();
    const PlistValue *network = entitlements ? entitlements->find(kNetworkEntitlement) : nullptr;
    d._network = network && network->asBool() == std::optional<bool>(true);
    d._executable = *executable;
    d._signingIdentifier = code->signingIdentifier();
    d._bundlePath = bundlePath;
    d._homeDirectory = *home;
    d._containerPath = container->containerPath();
    d._dataPath = path::normalized(container->dataPath());
    d._created = container->isNewlyCreatedContainer();
    d._migrationSkippedReason = container->migrationSkippedReason();

    const std::string &data = d._dataPath;
    d._environment = {
        {"HOME", data},
        {"XDG_CONFIG_HOME", path::appendingComponent(data, ".config")},
        {"XDG_DATA_HOME", path::appendingComponent(data, ".local/share")},
        {"XDG_CACHE_HOME", path::appendingComponent(data, ".cache")},
        {"XDG_STATE_HOME", path::appendingComponent(data, ".local/state")},
        {"TMPDIR", path::appendingComponent(data, kTemporaryFolder)},
        {"PATH", kLaunchSearchPath},
    };
    for (const auto &name : options.passEnvironment) {
        const char *value = std::getenv(name.c_str());
        const bool ours = std::any_of(d._environment.begin(), d._environment.end(),
                                      [&](const auto &entry) { return entry.first == name; });
        if (value && !ours) d._environment.emplace_back(name, value);
    }

    addSystemMounts(d._mounts);
    d._mounts.push_back({LaunchMount::Kind::Proc, {}, "/proc", {}});
    d._mounts.push_back({LaunchMount::Kind::Dev, {}, "/dev", {}});
    d._mounts.push_back({LaunchMount::Kind::Tmpfs, {}, "/tmp", {}});
    d._mounts.push_back({LaunchMount::Kind::Tmpfs, {}, *home, kHiddenHomeMode});
    d._mounts.push_back({LaunchMount::Kind::Bind, data, data, {}});
    for (const auto &group : d._groups)
        d._mounts.push_back({LaunchMount::Kind::Bind, group.path, group.path, {}});
    d._mounts.push_back({LaunchMount::Kind::ReadOnlyBind, bundlePath, bundlePath, {}});
    log::write(log::Level::Debug, fmt::format("Launch of {}: container {}, {} group containers, network {}",
                                              d._signingIdentifier, d._containerPath, d._groups.size(),
                                              d._network ? "shared" : "none"));
    return description;
}

} // namespace orl
