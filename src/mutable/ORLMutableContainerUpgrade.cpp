// Upgrading a container to its schema's current version and migrating an application's data
// into a new container.
#include <orl/ORLMutableContainer.h>

#include <orl/CodeIdentity.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/Path.h>

#include "codesign/BundleReader.h"
#include "fs/ContainerRun.h"
#include "hostfs/DescriptorIO.h"
#include "platform/LogFormat.h"
#include "platform/ScopedDescriptor.h"
#include "scripts/MigrationScripts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char *kManifestPath = "Contents/Resources/container-migration.plist";

// Whether a script run stops at the first action that fails (an upgrade) or goes on (a migration
// whose caller tolerates failures).
enum class ActionFailures { Stop, Tolerate };

bool runScript(const ORLContainerUpgradeScript &script, ORLMutableContainer &container,
               ActionFailures failures, HostFileManager &fileManager, orl::ScriptProgressObserver *progress,
               ErrorRef *error) {
    const bool ignoreFailures = failures == ActionFailures::Tolerate;
    if (progress) {
        // The observer also hears what the run's actions archive.
        struct Hearing {
            ORLMutableContainer &container;
            ~Hearing() { container.setArchiveObserver(nullptr); }
        } hearing{container};
        container.setArchiveObserver(progress);
        return script.runScriptWithContainer(container, ignoreFailures, fileManager, *progress, error);
    }
    return script.runScriptWithContainer(container, ignoreFailures, fileManager, error);
}

// Reads the manifest beneath the bundle's root descriptor, following no symbolic link on the
// way, as a regular file of bounded size.
std::optional<orl::PlistData> readManifestBeneath(int bundleRoot, const std::string &manifestPath,
                                                  ErrorRef *error) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    orl::ScopedDescriptor fd(
        static_cast<int>(syscall(SYS_openat2, bundleRoot, kManifestPath, &how, sizeof how)));
    if (fd.get() < 0) {
        orl::storeError(error, HostError::posix(errno, "open migration manifest", manifestPath));
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        orl::storeError(error, HostError::posix(errno, "fstat migration manifest", manifestPath));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > orl::kPlistMaxInputSize) {
        orl::storeError(error, HostError::posix(S_ISREG(st.st_mode) ? EFBIG : EINVAL,
                                                "migration manifest is not a regular file of bounded size",
                                                manifestPath));
        return std::nullopt;
    }
    orl::PlistData data(static_cast<size_t>(st.st_size));
    size_t done = 0;
    if (int err = orl::readFully(fd.get(), data.data(), data.size(), &done)) {
        orl::storeError(error, HostError::posix(err, "read migration manifest", manifestPath));
        return std::nullopt;
    }
    data.resize(done);
    return data;
}

} // namespace

bool ORLMutableContainer::upgradeAndReturnError(ErrorRef *error) {
    return upgrade(nullptr, error);
}

bool ORLMutableContainer::upgradeAndReturnError(orl::ScriptProgressObserver &progress, ErrorRef *error) {
    return upgrade(&progress, error);
}

bool ORLMutableContainer::upgrade(orl::ScriptProgressObserver *progress, ErrorRef *error) {
    uint64_t from = version();
    uint64_t to = _schema->currentVersion();
    while (from < to) {
        // Each pass is one writer's run. A container that another process upgraded while this
        // one waited for its lock is taken as that process left it, not upgraded a second time.
        ORLContainerFileManager fileManager(shared_from_this());
        orl::ContainerRun run(*this, fileManager);
        if (!run.lock(error)) return false;
        if (!isNewlyCreatedContainer()) {
            if (auto onDisk = versionOnDisk(); onDisk && *onDisk > _versionRead && *onDisk > from) {
                if (!reloadAfterSave(error)) return false;
                from = version();
                to = _schema->currentVersion();
                continue;
            }
        }
        orl::log::debug("Upgrading: {} from version: {} to {}", dataPath(), from, to);
        auto script = _schema->upgradeScriptFromSchemaVersion(from, error);
        if (!script) return false;
        if (!runScript(*script, *this, ActionFailures::Stop, fileManager, progress, error)) return false;

        _metadata.set(kORLContainerVersionKey, orl::PlistValue(to));
        // The pass reached `to`; the schema may have moved on meanwhile, which the next pass
        // handles, so this save is not held to the schema's current version.
        if (!writeMetadata(error)) return false;
        if (!reloadAfterSave(error)) return false;

        from = version();
        to = _schema->currentVersion();
    }
    return true;
}

bool ORLMutableContainer::reloadAfterSave(ErrorRef *error) {
    if (!tryLoadVersionedContainer(error)) return false;
    _versionRead = version();
    const orl::PlistValue *identity = _metadata.find(kORLContainerIdentityKey);
    const orl::PlistArray *items = identity ? identity->asArray() : nullptr;
    _acl = items ? ORLContainerACL::containerACLWithCodeRequirementData(*items)
                 : ORLContainerACL::containerACLWithCodeRequirements({});
    return true;
}

bool ORLMutableContainer::migrateAndIgnoreActionFailures(bool ignoreFailures, ErrorRef *error) {
    return migrate(ignoreFailures, nullptr, error);
}

bool ORLMutableContainer::migrateAndIgnoreActionFailures(bool ignoreFailures,
                                                         orl::ScriptProgressObserver &progress,
                                                         ErrorRef *error) {
    return migrate(ignoreFailures, &progress, error);
}

ORLContainerUpgradeScriptRef ORLMutableContainer::migrationScript(ErrorRef *error) {
    auto owner = ownerCode();
    auto location = owner ? owner->location() : std::nullopt;
    if (!location) return ORLContainerUpgradeScript::scriptWithActions({});
    ErrorRef openError;
    auto bundle = orl::BundleReader::open(location->path(), &openError);
    if (!bundle) {
        if (openError && openError->code() == orl::kCodeSigningErrorBundleNotFound)
            return ORLContainerUpgradeScript::scriptWithActions({});
        orl::storeError(error, openError);
        return nullptr;
    }
    auto info = bundle->readBundleInfo(error);
    if (!info) return nullptr;
    const std::string &bundleId = info->bundleIdentifier;
    auto script = ORLContainerUpgradeScript::scriptWithActions({});
    bool requiresMigration = true;
    if (!preferenceDomain(bundleId, requiresMigration, error)) return nullptr;
    // Without a home directory there are no preferences or autosaved documents to look for (an
    // empty one would make them paths from the root).
    const std::optional<std::string> home = homeDirPath();
    if (home && !home->empty()) {
        if (requiresMigration) {
            auto preferences = ORLContainerUpgradeScript::scriptToMigratePreferences(*home, bundleId, error);
            if (!preferences) return nullptr;
            script = script->scriptByAppendingScript(*preferences);
        }
        auto autosave = ORLContainerUpgradeScript::scriptToMigrateAutosaveDocuments(*home, bundleId, error);
        if (!autosave) return nullptr;
        script = script->scriptByAppendingScript(*autosave);
    }

    const std::string manifestPath = orl::path::appendingComponent(location->path(), kManifestPath);
    if (::access(manifestPath.c_str(), F_OK) == 0) {
        orl::log::debug("Migrating: {} using: {}", dataPath(), manifestPath);
        // The manifest decides which of the user's files move into the container, so it counts
        // only when the bundle's signature covers it as it is now.
        auto bytes = readManifestBeneath(bundle->rootDescriptor(), manifestPath, error);
        if (!bytes) return nullptr;
        ErrorRef signatureError;
        auto identity = StaticCodeIdentity::createWithURL(*location, &signatureError);
        if (!identity || !identity->checkValidity(&signatureError)) {
            containerSetError(
                error, kORLContainerErrorDomain, ORLContainerErrorInvalidMigrationManifest,
                fmt::format("cannot trust migration manifest: the bundle at \"{}\" does not validate "
                            "against its signature ({})",
                            location->path(),
                            signatureError ? signatureError->summary() : std::string("no signature")));
            return nullptr;
        }
        ErrorRef parseError;
        auto value = orl::PropertyList::fromData(*bytes, &parseError);
        if (!value) {
            orl::storeError(error, parseError);
            return nullptr;
        }
        auto manifest = orl::scriptWithMigrationManifest(*value, error);
        if (!manifest) return nullptr;
        script = script->scriptByAppendingScript(*manifest);
    }
    return script;
}

bool ORLMutableContainer::migrate(bool ignoreFailures, orl::ScriptProgressObserver *progress,
                                  ErrorRef *error) {
    _migrationFailures.clear();
    auto script = migrationScript(error);
    if (!script) return false;
    if (script->actions().empty()) return true;
    ORLContainerFileManager fileManager(shared_from_this());
    // One writer at a time; a source that another writer moved meanwhile is skipped as missing.
    orl::ContainerRun run(*this, fileManager);
    if (!run.lock(error, true)) return false;
    // Every action's outcome is heard, a failure tolerated inside an action included, and the
    // failures that the run went on from are kept.
    struct Recorder : orl::ScriptProgressObserver {
        orl::ScriptProgressObserver *caller;
        std::vector<orl::MigrationFailure> &failures;
        Recorder(orl::ScriptProgressObserver *c, std::vector<orl::MigrationFailure> &f)
            : caller(c), failures(f) {}
        void actionWillStart(size_t index, size_t count, const std::string &description) override {
            if (caller) caller->actionWillStart(index, count, description);
        }
        void actionDidFinish(size_t index, size_t count, const std::string &description, bool succeeded,
                             const ErrorRef &failure) override {
            if (!succeeded) {
                // The first line: a permission failure's description goes on with its report.
                std::string reason = failure ? failure->localizedDescription().value_or(failure->summary())
                                             : std::string("failed");
                reason.resize(std::min(reason.size(), reason.find('\n')));
                failures.push_back({description, std::move(reason), failure});
            }
            if (caller) caller->actionDidFinish(index, count, description, succeeded, failure);
        }
    } recorder(progress, _migrationFailures);
    ErrorRef local;
    const bool ok =
        script->runScriptWithContainer(*this, ignoreFailures, fileManager, recorder, error ? error : &local);
    // A run that stopped at a failure reports it as its error, not as a tolerated one.
    if (!ok && !_migrationFailures.empty()) _migrationFailures.pop_back();
    return ok;
}
