// The factories and initializers that open, create or fake a writable container.
#include <orl/ORLMutableContainer.h>

#include <orl/CodeIdentity.h>
#include <orl/HomeDirectory.h>
#include <orl/LaunchCheck.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ORLEnterpriseContainerSchema.h>
#include <orl/ORLPersonalContainerSchema.h>
#include <orl/Path.h>
#include <orl/SignerTrustStore.h>

#include "codesign/CodeSigningError.h"
#include "container/HomeArgument.h"
#include "fs/ContainerLock.h"
#include "fs/ContainerRun.h"
#include "platform/LogFormat.h"
#include "scripts/MigrationStream.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keys into the dictionary from sandboxProfileDataValidationInfo(): this one names a nested
// dictionary, and the three below are looked up inside it. Only
// initWithExistingContainerForSigningId reads them, to recover the home, data and bundle paths
// recorded for a container.
constexpr const char *kParametersKey = "Parameters";
constexpr const char *kHomeParameter = "_HOME";
constexpr const char *kContainerParameter = "application_container";
constexpr const char *kBundleParameter = "application_bundle";

// The choice rests on whether a persona volume is present, not on its text, so an engaged but
// empty string still selects the enterprise schema. Callers pass the same value to
// assignPathFields, which keeps paths and schema in agreement.
std::shared_ptr<ORLContainerSchema> schemaFor(const std::optional<std::string> &personaVolume) {
    if (personaVolume) return ORLEnterpriseContainerSchema::sharedSchema();
    return ORLPersonalContainerSchema::sharedSchema();
}

// Whether the metadata says "pending" for "MigrationState" (looked at in place, no copy made).
bool migrationPending(const ORLContainer &container) {
    const orl::PlistValue *state = container.metadata().find(kORLContainerMigrationStateKey);
    const std::string *text = state ? state->asString() : nullptr;
    return text && *text == kORLContainerMigrationStatePending;
}

} // namespace

// ---- Factories ----

std::shared_ptr<ORLMutableContainer> ORLMutableContainer::containerForCodeIdentity(
    const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    return containerForCodeIdentity(codeIdentity, homeDirectory, ORLMutableContainerOptions::None, error);
}

std::shared_ptr<ORLMutableContainer>
ORLMutableContainer::containerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                              const std::optional<std::string> &homeDirectory,
                                              ORLMutableContainerOptions options, ErrorRef *error) {
    // A null observer means that no progress is reported; the overload that takes a reference
    // passes its address instead, and both meet in containerWithOptions.
    return containerWithOptions(codeIdentity, homeDirectory, options, nullptr, error);
}

std::shared_ptr<ORLMutableContainer> ORLMutableContainer::containerForCodeIdentity(
    const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeDirectory,
    ORLMutableContainerOptions options, orl::ScriptProgressObserver &progress, ErrorRef *error) {
    return containerWithOptions(codeIdentity, homeDirectory, options, &progress, error);
}

std::shared_ptr<ORLMutableContainer>
ORLMutableContainer::containerForApplicationAtURL(const orl::URL &bundleURL, ErrorRef *error) {
    // With no home given, the home of the running process is used, not an absent one.
    return containerForApplicationAtURL(bundleURL, orl::processHomeDirectory(),
                                        ORLMutableContainerOptions::None, error);
}

std::shared_ptr<ORLMutableContainer> ORLMutableContainer::containerForApplicationAtURL(
    const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    return containerForApplicationAtURL(bundleURL, homeDirectory, ORLMutableContainerOptions::None, error);
}

std::shared_ptr<ORLMutableContainer>
ORLMutableContainer::containerForApplicationAtURL(const orl::URL &bundleURL,
                                                  const std::optional<std::string> &homeDirectory,
                                                  ORLMutableContainerOptions options, ErrorRef *error) {
    return containerForApplicationAtURL(bundleURL, homeDirectory, options, nullptr, error);
}

std::shared_ptr<ORLMutableContainer> ORLMutableContainer::containerForApplicationAtURL(
    const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory,
    ORLMutableContainerOptions options, orl::ScriptProgressObserver &progress, ErrorRef *error) {
    return containerForApplicationAtURL(bundleURL, homeDirectory, options, &progress, error);
}

std::shared_ptr<ORLMutableContainer> ORLMutableContainer::containerForApplicationAtURL(
    const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory,
    ORLMutableContainerOptions options, orl::ScriptProgressObserver *progress, ErrorRef *error) {
    // The bundle is validated here, once: creation's trust decision and migration use that
    // validation. A bundle that could not be read says so; only one that is not a (sandboxed)
    // bundle goes on without an identity, and the sandbox checks then fail.
    ErrorRef identityError;
    auto identity = StaticCodeIdentity::createValidatedWithURL(bundleURL, &identityError);
    if (!identity && identityError &&
        identityError->isDomain(orl::kCodeSigningErrorDomain, orl::kCodeSigningErrorIO))
        return orl::storeError(error, std::move(identityError)), nullptr;
    return containerWithOptions(identity, homeDirectory, options, progress, error);
}

std::shared_ptr<ORLMutableContainer>
ORLMutableContainer::containerForSigningId(const std::string &signingId,
                                           const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    std::shared_ptr<ORLMutableContainer> container(new ORLMutableContainer());
    return container->initWithExistingContainerForSigningId(signingId, orl::homeArgument(homeDirectory),
                                                            error)
               ? container
               : nullptr;
}

// ---- Initializers ----

std::shared_ptr<ORLMutableContainer> ORLMutableContainer::containerWithOptions(
    const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeArgument,
    ORLMutableContainerOptions options, orl::ScriptProgressObserver *progress, ErrorRef *error) {
    std::optional<std::string> fallback;
    const std::optional<std::string> &homeDirectory = orl::homeArgumentInPlace(homeArgument, fallback);
    const bool create = orl::hasOption(options, ORLMutableContainerOptionCreate) &&
                        !orl::hasOption(options, ORLMutableContainerOptionFake);
    const bool ignore = orl::hasOption(options, ORLMutableContainerOptionIgnoreMigrationFailures);
    ErrorRef openError;
    std::shared_ptr<ORLMutableContainer> opened(new ORLMutableContainer());
    bool isOpen = opened->initWithCodeIdentity(codeIdentity, homeDirectory, &openError);
    bool pending = isOpen && migrationPending(*opened);
    // Creating (or finishing a creation) is one writer's work: when the container did not open,
    // or its creation has not finished, the container's lock is taken and the opening tried
    // again, so a second process waits here and then opens what the first finished. Code that
    // cannot be created for fails below, without a lock.
    std::unique_ptr<orl::ContainerLock> lock;
    // The container directory when the lock made it: a creation that fails before it writes
    // anything takes it away again (rmdir removes it only while it is empty).
    std::optional<std::string> madeForLock;
    if (create && (!isOpen || pending) && codeIdentity && codeIdentity->isVelmed()) {
        if (auto url = containerURLForCodeIdentity(codeIdentity, homeDirectory, nullptr)) {
            struct stat before {};
            if (::lstat(url->path().c_str(), &before) != 0 && errno == ENOENT) madeForLock = url->path();
            lock = orl::ContainerLock::acquire(url->path(), true, error);
            if (!lock) return nullptr;
            openError.reset();
            opened.reset(new ORLMutableContainer());
            isOpen = opened->initWithCodeIdentity(codeIdentity, homeDirectory, &openError);
            pending = isOpen && migrationPending(*opened);
        }
    }
    if (isOpen) {
        // A creation that was interrupted (or whose migration failed) finishes now, for code that
        // the container's ACL allows (anyone else's opening is refused by its caller's check).
        if (create && pending && codeIdentity && opened->requirementACL()->allowsCode(*codeIdentity)) {
            orl::log::debug("Finishing the migration of container: {}", opened->dataPath());
            if (!opened->resumeCreationMigration(ignore, progress, error)) return nullptr;
            opened->setCreated(true);
        }
        if (orl::hasOption(options, ORLMutableContainerOptionUpgrade) && !opened->upgrade(progress, error))
            return nullptr;
        return opened;
    }
    // Any failure to open counts: missing, unreadable or invalid metadata, code not sandboxed.
    std::shared_ptr<ORLMutableContainer> fresh(new ORLMutableContainer());
    if (orl::hasOption(options, ORLMutableContainerOptionFake))
        return fresh->initWithFakeContainerForCodeIdentity(codeIdentity, homeDirectory, error) ? fresh
                                                                                               : nullptr;
    if (create) {
        if (fresh->initWithNewContainerForCodeIdentity(codeIdentity, homeDirectory, ignore, progress, error))
            return fresh;
        if (madeForLock) ::rmdir(madeForLock->c_str());
        return nullptr;
    }
    orl::storeError(error, std::move(openError));
    return nullptr;
}

// The common start of the new and the fake initializer. It sets paths, owner, ACL and schema but
// leaves the metadata and the backup path to the caller, which must fill them in afterwards.
bool ORLMutableContainer::initBareForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                                  const std::optional<std::string> &homeDirectory,
                                                  ErrorRef *error) {
    // The URL factories pass on a null identity when none could be made for the bundle; it is
    // turned away here, before the dereferences below.
    if (!codeIdentity || !codeIdentity->isVelmed())
        return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorNotSandboxed,
                                 "application is not Velmed");
    ErrorRef locationError;
    auto url = containerURLForCodeIdentity(codeIdentity, homeDirectory, &locationError);
    // A missing URL may come with or without a reason. The given reason is passed on; otherwise an
    // invalid-input error is made, so that the caller still learns why it failed.
    if (!url) {
        if (locationError) return orl::storeError(error, std::move(locationError));
        return containerSetError(error, orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode,
                                 "no container path");
    }
    // Read once and used for both the paths and the schema, so the two cannot come from different
    // answers.
    const auto personaVolume = currentPersonaVolume();
    assignPathFields(homeDirectory, personaVolume, url->path());
    setOwner(codeIdentity);
    setCreated(true);
    // The ACL starts with a single entry, the owner's designated requirement. The fake initializer
    // later copies its data into the metadata.
    _acl = ORLContainerACL::containerACLWithCodeRequirements(
        std::vector<CodeRequirementRef>{codeIdentity->designatedRequirement()});
    _schema = schemaFor(personaVolume);
    return true;
}

bool ORLMutableContainer::initWithNewContainerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                                              const std::optional<std::string> &homeDirectory,
                                                              bool ignoreMigrationFailures,
                                                              orl::ScriptProgressObserver *progress,
                                                              ErrorRef *error) {
    if (!initBareForCodeIdentity(codeIdentity, homeDirectory, error)) return false;
    setBackupPathForNow();
    // The first save (the upgrade's) records that the migration is still to come, so that a
    // creation cut short after it is finished by the next one.
    _metadata = orl::PlistDictionary{
        {kORLContainerVersionKey, orl::PlistValue(0)},
        {kORLContainerMigrationStateKey, orl::PlistValue(std::string(kORLContainerMigrationStatePending))}};

    // Decided before anything is written: a creation that cannot decide leaves nothing behind,
    // and the next one decides again.
    std::shared_ptr<orl::MigrationStream> migration;
    if (!prepareCreationMigration(&migration, error)) return false;
    if (_migrationSkippedReason) {
        // Said durably, so that the migration can be run once the signer is trusted.
        _metadata.set(kORLContainerMigrationStateKey, orl::PlistValue(kORLContainerMigrationStateSkipped));
        _metadata.set(kORLContainerMigrationSkippedReasonKey, orl::PlistValue(*_migrationSkippedReason));
    }

    orl::log::debug("Creating container: {}", dataPath());
    // One run for the whole creation: the upgrade passes, their saves and the migration join it,
    // so the container directory is opened once, and its lock is held throughout (taking it makes
    // the directory, with its intermediate folders, mode 0700, as the first save would; the
    // layout's folders are made beneath the run's descriptor of it).
    ORLContainerFileManager fileManager(shared_from_this());
    orl::ContainerRun run(*this, fileManager);
    if (!run.lock(error, true)) return false;
    if (!upgrade(progress, error)) return false;
    if (!finishCreationMigration(migration, ignoreMigrationFailures, progress, error)) return false;
    setCreated(true);
    return true;
}

bool ORLMutableContainer::finishCreationMigration(const std::shared_ptr<orl::MigrationStream> &migration,
                                                  bool ignoreMigrationFailures,
                                                  orl::ScriptProgressObserver *progress, ErrorRef *error) {
    // A skipped migration was recorded ("skipped") by the save that made the container.
    if (_migrationSkippedReason) return true;
    if (migration && !runMigration(*migration, ignoreMigrationFailures, progress, error)) return false;
    if (!_migrationFailures.empty()) {
        orl::log::notice("Migration into container {} left {} item(s) behind; it stays pending",
                         containerPath(), _migrationFailures.size());
        return true;
    }
    // The save that says "finished" does not synchronize the folder after its rename: the save
    // that recorded "pending" was synchronized (file and folder), and this one's file is
    // synchronized before its rename, so after a crash "Container.plist" is one of the two whole
    // files. If the rename is lost the container is still pending, and the next creation (or
    // opening with Create) runs the migration again, which is idempotent: a source moved already
    // is missing and skipped, a move never replaces, so nothing moves twice; its save then
    // records "finished" (and removes the temporary file a lost rename may leave).
    setMigrationState(std::nullopt);
    return writeMetadata(error, false);
}

bool ORLMutableContainer::resumeCreationMigration(bool ignoreMigrationFailures,
                                                  orl::ScriptProgressObserver *progress, ErrorRef *error) {
    std::shared_ptr<orl::MigrationStream> migration;
    _migrationSkippedReason.reset();
    _homeFilesSkippedReason.reset();
    if (!prepareCreationMigration(&migration, error)) return false;
    if (_migrationSkippedReason) {
        _metadata.set(kORLContainerMigrationStateKey, orl::PlistValue(kORLContainerMigrationStateSkipped));
        _metadata.set(kORLContainerMigrationSkippedReasonKey, orl::PlistValue(*_migrationSkippedReason));
        return writeMetadata(error);
    }
    return finishCreationMigration(migration, ignoreMigrationFailures, progress, error);
}

void ORLMutableContainer::setMigrationState(const std::optional<std::string> &state) {
    if (state)
        _metadata.set(kORLContainerMigrationStateKey, orl::PlistValue(*state));
    else
        _metadata.erase(kORLContainerMigrationStateKey);
}

bool ORLMutableContainer::prepareCreationMigration(std::shared_ptr<orl::MigrationStream> *script,
                                                   ErrorRef *error) {
    script->reset();
    // Any key can sign a bundle that names any identifier: only a signer trusted for the
    // identifier may take over the data that the real home holds for it. The bundle is read and
    // validated once; what was validated is what the trust decision and the scripts use.
    const CodeIdentityRef owner = ownerCode();
    orl::SignerTrust trust{false, "no owner"};
    StaticCodeIdentityRef code;
    if (owner) {
        auto given = std::dynamic_pointer_cast<const StaticCodeIdentity>(owner);
        // Another kind of identity speaks for itself; its bundle is read only when it is trusted.
        if (!given) trust = owner->signerTrust(*orl::SignerTrustStore::loadDefault());
        ErrorRef readError;
        if (given || trust.trusted) code = validatedOwner(&readError);
        if (!code && readError) {
            if (readError->isDomain(orl::kCodeSigningErrorDomain, orl::kCodeSigningErrorIO))
                return orl::codeSigningError(
                    error, orl::kCodeSigningErrorIO,
                    fmt::format("cannot decide whether to migrate data into new container {}: {}",
                                containerPath(), readError->localizedDescription().value_or("")),
                    containerPath(), readError);
            trust = {false, "the bundle cannot be read: " + readError->localizedDescription().value_or("")};
        } else if (!code && (given || trust.trusted)) {
            // No bundle at the owner's location: nothing to migrate.
            *script = std::make_shared<orl::MigrationStream>();
            return true;
        } else if (!given && code->signingIdentifier() != owner->signingIdentifier()) {
            trust = {false, fmt::format("the bundle at {} is not the code \"{}\"",
                                        code->location() ? code->location()->path() : std::string(),
                                        owner->signingIdentifier())};
        } else if (given && code != given && !code->describesSameCode(*given)) {
            trust = {false, fmt::format("the bundle at {} changed since its code identity was read",
                                        given->location() ? given->location()->path() : std::string())};
        } else if (given) {
            setOwner(code);
            trust = orl::SignerTrustStore::loadDefault()->trustForMigration(*code);
        }
    }
    if (trust.undecided)
        return orl::codeSigningError(error, orl::kCodeSigningErrorIO,
                                     fmt::format("cannot decide whether to migrate data into new container "
                                                 "{}: {}",
                                                 containerPath(),
                                                 trust.undecided->localizedDescription().value_or("")),
                                     containerPath(), trust.undecided);
    if (!trust.trusted) {
        orl::log::notice("Not migrating data into new container {}: {}", containerPath(), trust.reason);
        _migrationSkippedReason = trust.reason;
        return true;
    }
    if (!trust.bundleIdentifierTrusted) {
        _homeFilesSkippedReason = trust.bundleIdentifierReason;
        orl::log::notice("Not migrating preferences or autosaved documents into new container {}: {}",
                         containerPath(), trust.bundleIdentifierReason);
    }
    *script = migrationStreamFor(*code, trust.bundleIdentifierTrusted, error);
    return *script != nullptr;
}

bool ORLMutableContainer::runSkippedMigration(bool ignoreMigrationFailures,
                                              orl::ScriptProgressObserver *progress, ErrorRef *error) {
    if (migrationState() != std::optional<std::string>(kORLContainerMigrationStateSkipped))
        return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorActionFailed,
                                 fmt::format("the migration into {} is not waiting: it ran when the "
                                             "container was created",
                                             containerPath()));
    // The data goes only to code the container accepts (not, say, to the trusted application
    // when an impostor created the container first).
    const CodeIdentityRef owner = ownerCode();
    if (!owner)
        return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorActionFailed,
                                 fmt::format("no application to migrate into {}", containerPath()));
    if (!orl::checkContainerAllowsCode(*this, *owner, error)) return false;
    std::shared_ptr<orl::MigrationStream> migration;
    _migrationSkippedReason.reset();
    _homeFilesSkippedReason.reset();
    if (!prepareCreationMigration(&migration, error)) return false;
    if (_migrationSkippedReason)
        return containerSetError(
            error, kORLContainerErrorDomain, ORLContainerErrorActionFailed,
            fmt::format("not migrating data into {}: {}", containerPath(), *_migrationSkippedReason));
    if (migration && !runMigration(*migration, ignoreMigrationFailures, progress, error)) return false;
    // Done: the state goes, so that the migration runs once; what failed and was tolerated leaves
    // it pending, and the next creation retries it.
    _metadata.erase(kORLContainerMigrationSkippedReasonKey);
    setMigrationState(_migrationFailures.empty()
                          ? std::nullopt
                          : std::optional<std::string>(kORLContainerMigrationStatePending));
    return saveAndReturnError(error);
}

// Builds the container's state in memory: unlike the new-container initializer, it makes no
// directory and runs neither upgrade() nor migrate().
bool ORLMutableContainer::initWithFakeContainerForCodeIdentity(
    const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    if (!initBareForCodeIdentity(codeIdentity, homeDirectory, error)) return false;
    setBackupPath(std::nullopt);
    // Needs the _acl and _schema that initBareForCodeIdentity has set; the identity list gets one
    // entry for each requirement blob in the ACL.
    orl::PlistArray identity;
    for (const auto &blob : _acl->requirementsData())
        identity.push_back(orl::PlistValue(blob));
    // With a schema whose current version is 5, the metadata says 5, so the fake looks up to date.
    _metadata = orl::PlistDictionary{{kORLContainerVersionKey, orl::PlistValue(_schema->currentVersion())},
                                     {kORLContainerIdentityKey, orl::PlistValue(std::move(identity))}};
    return true;
}

// Only an identifier is known at first, so this works in two rounds: provisional paths locate the
// metadata, then the parameters recorded there supply the final paths and the bundle from which
// the owner is rebuilt.
bool ORLMutableContainer::initWithExistingContainerForSigningId(
    const std::string &signingId, const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    const auto personaVolume = currentPersonaVolume();
    auto url = containerURLForAppSigningId(signingId);
    assignPathFields(homeDirectory, personaVolume, url ? url->path() : std::string());
    _schema = schemaFor(personaVolume);
    // Takes no path or schema as an argument, so the fields it works from have to be assigned
    // before this call.
    if (!tryLoadVersionedContainer(error)) return false;

    auto info = sandboxProfileDataValidationInfo();
    // This pointer and params refer to data inside info, which must stay alive while they are in
    // use.
    const orl::PlistValue *parameters = info ? info->find(kParametersKey) : nullptr;
    const orl::PlistDictionary *params = parameters ? parameters->asDictionary() : nullptr;
    if (!params) return false;

    // A recorded home replaces the caller's; the caller's stays when the entry is absent or not a
    // string.
    std::optional<std::string> home = homeDirectory;
    if (const orl::PlistValue *h = params->find(kHomeParameter); h && h->asString()) home = *h->asString();
    std::string container = containerPath();
    std::optional<std::string> data;
    // The recorded value is the data directory and the container is its parent: "/h/C/app/Data"
    // gives data "/h/C/app/Data" and container "/h/C/app". Without a non-empty value, the
    // container path found from the identifier stays and no data path is passed.
    if (const orl::PlistValue *c = params->find(kContainerParameter);
        c && c->asString() && !c->asString()->empty()) {
        data = *c->asString();
        container = orl::path::deletingLastComponent(*data);
    }
    // Replaces the provisional paths from the first call, with the persona volume unchanged.
    assignPathFields(home, personaVolume, container, data);

    const orl::PlistValue *bundle = params->find(kBundleParameter);
    if (!bundle || !bundle->asString()) return false;
    // The bundle may be recorded as a URL or as a plain path. Text that does not parse as a URL,
    // or parses to one with an empty path, is taken as a file path.
    auto bundleURL = orl::URL::fromString(*bundle->asString());
    if (!bundleURL || bundleURL->path().empty()) bundleURL = orl::URL::fileURLWithPath(*bundle->asString());
    CodeIdentityRef identity = StaticCodeIdentity::createWithURL(*bundleURL, nullptr);
    // The owner and the ACL below both need an identity, so a bundle that yields none ends the
    // opening here.
    if (!identity) return false;

    setOwner(identity);
    // Marks the container as opened, in contrast to the true set by initBareForCodeIdentity.
    setCreated(false);
    setBackupPath(std::nullopt);
    // Built from the code now found at the bundle path, not from the identity entry in the loaded
    // metadata.
    _acl = ORLContainerACL::containerACLWithCodeRequirements(
        std::vector<CodeRequirementRef>{identity->designatedRequirement()});
    return true;
}
