// Upgrading a container to its schema's current version and migrating an application's data
// into a new container.
#include <orl/ORLMutableContainer.h>

#include <orl/CodeIdentity.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/Path.h>

#include "fs/ContainerRun.h"
#include "platform/LogFormat.h"
#include "scripts/MigrationScripts.h"
#include "scripts/MigrationStream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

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

// The manifest's script, from the bytes the validation of `code` hashed; every source the
// manifest names must lie inside the home directory.
ORLContainerUpgradeScriptRef manifestScript(const ORLMutableContainer &container,
                                            const StaticCodeIdentity &code, HostFileManager &fileManager,
                                            ErrorRef *error) {
    const auto *manifest = code.validatedManifest();
    const std::string bundlePath = code.location() ? code.location()->path() : std::string();
    const std::string manifestPath =
        orl::path::appendingComponent(bundlePath, StaticCodeIdentity::kMigrationManifestPath);
    auto untrusted = [&](const std::string &why) {
        containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorInvalidMigrationManifest,
                          "cannot trust migration manifest: " + why);
        return nullptr;
    };
    if (!manifest || manifest->state == StaticCodeIdentity::ValidatedManifest::State::Absent)
        return ORLContainerUpgradeScript::scriptWithActions({});
    orl::log::debug("Migrating: {} using: {}", container.dataPath(), manifestPath);
    if (manifest->state == StaticCodeIdentity::ValidatedManifest::State::Unusable)
        return untrusted(fmt::format("the bundle at \"{}\": {}", bundlePath, manifest->problem));
    // The manifest decides which of the user's files move into the container, so it counts only
    // when the signature covers the bytes read.
    if (ErrorRef invalid = code.validationError())
        return untrusted(fmt::format("the bundle at \"{}\" does not validate against its signature ({})",
                                     bundlePath, invalid->summary()));
    ErrorRef parseError;
    auto value = orl::PropertyList::fromData(manifest->bytes, &parseError);
    if (!value) {
        orl::storeError(error, parseError);
        return nullptr;
    }
    std::vector<orl::ManifestSource> sources;
    auto script = orl::scriptWithMigrationManifest(*value, error, &sources);
    if (!script) return nullptr;
    // Trust in a signer covers the home's data, not the file system. The sources are evaluated as
    // the run will (with the container's file manager); one that cannot be evaluated now fails
    // when its action runs.
    const std::optional<std::string> &home = container.homeDirPath();
    for (const auto &source : sources) {
        auto url = container.evaluatePathSpecification(source.specification, fileManager, nullptr);
        if (!url) continue;
        const std::string path = url->path();
        if (!home || home->empty() || path == *home || !orl::path::isAtOrUnder(path, *home)) {
            orl::manifestSourceOutsideHomeError(error, source, path);
            return nullptr;
        }
    }
    return script;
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

StaticCodeIdentityRef ORLMutableContainer::validatedOwner(ErrorRef *error) const {
    const CodeIdentityRef owner = ownerCode();
    if (auto code = std::dynamic_pointer_cast<const StaticCodeIdentity>(owner); code && code->isValidated())
        return code;
    auto location = owner ? owner->location() : std::nullopt;
    if (!location) return nullptr;
    ErrorRef readError;
    auto validated = StaticCodeIdentity::createValidatedWithURL(*location, &readError);
    if (!validated && !(readError && readError->code() == orl::kCodeSigningErrorBundleNotFound))
        orl::storeError(error, readError);
    return validated;
}

ORLContainerUpgradeScriptRef ORLMutableContainer::migrationScript(ErrorRef *error) {
    ErrorRef local;
    auto code = validatedOwner(&local);
    if (!code) {
        if (local) {
            orl::storeError(error, local);
            return nullptr;
        }
        return ORLContainerUpgradeScript::scriptWithActions({});
    }
    // The whole plan, for those who show it; the migration itself makes its actions as they run.
    auto stream = migrationStreamFor(*code, true, error);
    return stream ? stream->script() : nullptr;
}

std::shared_ptr<orl::MigrationStream> ORLMutableContainer::migrationStreamFor(const StaticCodeIdentity &code,
                                                                              bool includeHomeFiles,
                                                                              ErrorRef *error) {
    const std::string bundleId = code.bundleIdentifier().value_or(std::string());
    auto stream = std::make_shared<orl::MigrationStream>();
    // Without a home directory there are no preferences or autosaved documents to look for (an
    // empty one would make them paths from the root).
    const std::optional<std::string> home = homeDirPath();
    if (includeHomeFiles) {
        bool requiresMigration = true;
        if (!preferenceDomain(bundleId, requiresMigration, error)) return nullptr;
        if (home && !home->empty()) {
            if (requiresMigration && !stream->appendPreferenceFiles(*home, bundleId, error)) return nullptr;
            auto autosave =
                ORLContainerUpgradeScript::scriptToMigrateAutosaveDocuments(*home, bundleId, error);
            if (!autosave) return nullptr;
            stream->appendScript(autosave);
        }
    }
    ORLContainerFileManager fileManager(shared_from_this());
    auto manifest = manifestScript(*this, code, fileManager, error);
    if (!manifest) return nullptr;
    stream->appendScript(manifest);
    return stream;
}

bool ORLMutableContainer::migrate(bool ignoreFailures, orl::ScriptProgressObserver *progress,
                                  ErrorRef *error) {
    _migrationFailures.clear();
    ErrorRef local;
    auto code = validatedOwner(&local);
    if (!code) {
        if (local) return orl::storeError(error, local);
        return true; // no bundle: nothing to migrate
    }
    auto stream = migrationStreamFor(*code, true, error);
    if (!stream) return false;
    return runMigration(*stream, ignoreFailures, progress, error);
}

bool ORLMutableContainer::runMigration(const orl::MigrationStream &script, bool ignoreFailures,
                                       orl::ScriptProgressObserver *progress, ErrorRef *error) {
    _migrationFailures.clear();
    if (script.count() == 0) return true;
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
        orl::runActions(*this, ignoreFailures, fileManager, recorder, error ? error : &local, script);
    // A run that stopped at a failure reports it as its error, not as a tolerated one.
    if (!ok && !_migrationFailures.empty()) _migrationFailures.pop_back();
    return ok;
}
