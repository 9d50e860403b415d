// The factories and initializers that open, create or fake a writable container.
#include <orl/ORLMutableContainer.h>

#include <orl/CodeIdentity.h>
#include <orl/HomeDirectory.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLEnterpriseContainerSchema.h>
#include <orl/ORLPersonalContainerSchema.h>
#include <orl/Path.h>
#include <orl/SignerTrustStore.h>

#include "container/HomeArgument.h"
#include "fs/ContainerLock.h"
#include "fs/ContainerRun.h"
#include "platform/LogFormat.h"

namespace {

constexpr const char *kParametersKey = "Parameters";
constexpr const char *kHomeParameter = "_HOME";
constexpr const char *kContainerParameter = "application_container";
constexpr const char *kBundleParameter = "application_bundle";

std::shared_ptr<ORLContainerSchema> schemaFor(const std::optional<std::string> &personaVolume) {
    if (personaVolume) return ORLEnterpriseContainerSchema::sharedSchema();
    return ORLPersonalContainerSchema::sharedSchema();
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
    return containerWithOptions(codeIdentity, homeDirectory, options, nullptr, error);
}

std::shared_ptr<ORLMutableContainer> ORLMutableContainer::containerForCodeIdentity(
    const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeDirectory,
    ORLMutableContainerOptions options, orl::ScriptProgressObserver &progress, ErrorRef *error) {
    return containerWithOptions(codeIdentity, homeDirectory, options, &progress, error);
}

std::shared_ptr<ORLMutableContainer>
ORLMutableContainer::containerForApplicationAtURL(const orl::URL &bundleURL, ErrorRef *error) {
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
    ErrorRef identityError;
    auto identity = StaticCodeIdentity::createWithURL(bundleURL, &identityError);
    // A bundle that could not be read says so; only one that is not a (sandboxed) bundle goes on
    // without an identity, and the sandbox checks then fail.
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
    const std::optional<std::string> homeDirectory = orl::homeArgument(homeArgument);
    const bool create = orl::hasOption(options, ORLMutableContainerOptionCreate) &&
                        !orl::hasOption(options, ORLMutableContainerOptionFake);
    const bool ignore = orl::hasOption(options, ORLMutableContainerOptionIgnoreMigrationFailures);
    ErrorRef openError;
    std::shared_ptr<ORLMutableContainer> opened(new ORLMutableContainer());
    bool isOpen = opened->initWithCodeIdentity(codeIdentity, homeDirectory, &openError);
    // Creating (or finishing a creation) is one writer's work: when the container did not open,
    // or its creation has not finished, the container's lock is taken and the opening tried
    // again, so a second process waits here and then opens what the first finished. Code that
    // cannot be created for fails below, without a lock.
    std::unique_ptr<orl::ContainerLock> lock;
    if (create && (!isOpen || opened->migrationState() == kORLContainerMigrationStatePending) &&
        codeIdentity && codeIdentity->isVelmed()) {
        if (auto url = containerURLForCodeIdentity(codeIdentity, homeDirectory, nullptr)) {
            lock = orl::ContainerLock::acquire(url->path(), true, error);
            if (!lock) return nullptr;
            openError.reset();
            opened.reset(new ORLMutableContainer());
            isOpen = opened->initWithCodeIdentity(codeIdentity, homeDirectory, &openError);
        }
    }
    if (isOpen) {
        // A creation that was interrupted (or whose migration failed) finishes now.
        if (create && opened->migrationState() == kORLContainerMigrationStatePending) {
            orl::log::debug("Finishing the migration of container: {}", opened->dataPath());
            if (!opened->finishCreationMigration(ignore, progress, error)) return nullptr;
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
    if (create)
        return fresh->initWithNewContainerForCodeIdentity(codeIdentity, homeDirectory, ignore, progress,
                                                          error)
                   ? fresh
                   : nullptr;
    orl::storeError(error, std::move(openError));
    return nullptr;
}

bool ORLMutableContainer::initBareForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                                  const std::optional<std::string> &homeDirectory,
                                                  ErrorRef *error) {
    if (!codeIdentity || !codeIdentity->isVelmed())
        return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorNotSandboxed,
                                 "application is not Velmed");
    ErrorRef locationError;
    auto url = containerURLForCodeIdentity(codeIdentity, homeDirectory, &locationError);
    if (!url) {
        if (locationError) return orl::storeError(error, std::move(locationError));
        return containerSetError(error, orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode,
                                 "no container path");
    }
    const auto personaVolume = currentPersonaVolume();
    assignPathFields(homeDirectory, personaVolume, url->path());
    setOwner(codeIdentity);
    setCreated(true);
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
    setBackupPathForNow(containerPath());
    // The first save (the upgrade's) records that the migration is still to come, so that a
    // creation cut short after it is finished by the next one.
    _metadata = orl::PlistDictionary{
        {kORLContainerVersionKey, orl::PlistValue(0)},
        {kORLContainerMigrationStateKey, orl::PlistValue(std::string(kORLContainerMigrationStatePending))}};

    orl::log::debug("Creating container: {}", dataPath());
    // One run for the whole creation: the upgrade passes, their saves and the migration join it,
    // so the container directory is opened once, and its lock is held throughout (taking it makes
    // the directory, mode 0700, as the first save would; the layout's folders are made beneath it).
    ORLContainerFileManager fileManager(shared_from_this());
    orl::ContainerRun run(*this, fileManager);
    if (!run.lock(error, true)) return false;
    orl::FileAttributes attributes;
    attributes.posixPermissions = 0700;
    if (!fileManager.createDirectory(containerPath(), true, attributes, error)) return false;
    if (!upgrade(progress, error)) return false;
    if (!finishCreationMigration(ignoreMigrationFailures, progress, error)) return false;
    setCreated(true);
    return true;
}

bool ORLMutableContainer::finishCreationMigration(bool ignoreMigrationFailures,
                                                  orl::ScriptProgressObserver *progress, ErrorRef *error) {
    if (!runCreationMigration(ignoreMigrationFailures, progress, error)) return false;
    if (!_migrationFailures.empty()) {
        orl::log::notice("Migration into container {} left {} item(s) behind; it stays pending",
                         containerPath(), _migrationFailures.size());
        return true;
    }
    setMigrationState(std::nullopt);
    return writeMetadata(error);
}

void ORLMutableContainer::setMigrationState(const std::optional<std::string> &state) {
    if (state)
        _metadata.set(kORLContainerMigrationStateKey, orl::PlistValue(*state));
    else
        _metadata.erase(kORLContainerMigrationStateKey);
}

bool ORLMutableContainer::runCreationMigration(bool ignoreMigrationFailures,
                                               orl::ScriptProgressObserver *progress, ErrorRef *error) {
    // Any key can sign a bundle that names any identifier: only a signer trusted for the
    // identifier may take over the data that the real home holds for it.
    const CodeIdentityRef owner = ownerCode();
    const orl::SignerTrust trust = owner ? orl::SignerTrustStore::loadDefault()->trustForMigration(*owner)
                                         : orl::SignerTrust{false, "no owner"};
    if (!trust.trusted) {
        orl::log::notice("Not migrating data into new container {}: {}", containerPath(), trust.reason);
        _migrationSkippedReason = trust.reason;
        return true;
    }
    return migrate(ignoreMigrationFailures, progress, error);
}

bool ORLMutableContainer::initWithFakeContainerForCodeIdentity(
    const CodeIdentityRef &codeIdentity, const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    if (!initBareForCodeIdentity(codeIdentity, homeDirectory, error)) return false;
    setBackupPath(std::nullopt);
    orl::PlistArray identity;
    for (const auto &blob : _acl->requirementsData())
        identity.push_back(orl::PlistValue(blob));
    _metadata = orl::PlistDictionary{{kORLContainerVersionKey, orl::PlistValue(_schema->currentVersion())},
                                     {kORLContainerIdentityKey, orl::PlistValue(std::move(identity))}};
    return true;
}

bool ORLMutableContainer::initWithExistingContainerForSigningId(
    const std::string &signingId, const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    const auto personaVolume = currentPersonaVolume();
    auto url = containerURLForAppSigningId(signingId);
    assignPathFields(homeDirectory, personaVolume, url ? url->path() : std::string());
    _schema = schemaFor(personaVolume);
    if (!tryLoadVersionedContainer(error)) return false;

    auto info = sandboxProfileDataValidationInfo();
    const orl::PlistValue *parameters = info ? info->find(kParametersKey) : nullptr;
    const orl::PlistDictionary *params = parameters ? parameters->asDictionary() : nullptr;
    if (!params) return false;

    std::optional<std::string> home = homeDirectory;
    if (const orl::PlistValue *h = params->find(kHomeParameter); h && h->asString()) home = *h->asString();
    std::string container = containerPath();
    std::optional<std::string> data;
    if (const orl::PlistValue *c = params->find(kContainerParameter);
        c && c->asString() && !c->asString()->empty()) {
        data = *c->asString();
        container = orl::path::deletingLastComponent(*data);
    }
    assignPathFields(home, personaVolume, container, data);

    const orl::PlistValue *bundle = params->find(kBundleParameter);
    if (!bundle || !bundle->asString()) return false;
    auto bundleURL = orl::URL::fromString(*bundle->asString());
    if (!bundleURL || bundleURL->path().empty()) bundleURL = orl::URL::fileURLWithPath(*bundle->asString());
    CodeIdentityRef identity = StaticCodeIdentity::createWithURL(*bundleURL, nullptr);
    if (!identity) return false;

    setOwner(identity);
    setCreated(false);
    setBackupPath(std::nullopt);
    _acl = ORLContainerACL::containerACLWithCodeRequirements(
        std::vector<CodeRequirementRef>{identity->designatedRequirement()});
    return true;
}
