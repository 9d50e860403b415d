// Saving the metadata file and the preference-domain test of the migration.
#include <orl/ORLMutableContainer.h>

#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLContainerSchema.h>
#include <orl/Path.h>

#include "codesign/VelmFramework.h"
#include "fs/ContainedSave.h"
#include "fs/ContainerRun.h"
#include "platform/LogFormat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace {
// Tested together with the read-write key below: a domain listed under either key counts as
// shared, so read access alone is enough to rule out migration.
constexpr const char *kSharedPreferenceReadOnly =
    "com.tevik.security.temporary-exception.shared-preference.read-only";
constexpr const char *kSharedPreferenceReadWrite =
    "com.tevik.security.temporary-exception.shared-preference.read-write";
} // namespace

// Refuses to write while hasLatestSchema() is false; upgrade() gets round this test by calling
// writeMetadata directly. With a null error it returns false before building the message.
bool ORLMutableContainer::saveAndReturnError(ErrorRef *error) {
    orl::log::debug("Saving: {}", dataPath());

    if (!hasLatestSchema()) {
        if (!error) return false;
        // A container without a schema reports 0 as the current version, since there is nothing to
        // ask.
        const uint64_t current = _schema ? _schema->currentVersion() : 0;
        return setError(
            error,
            fmt::format("cannot write container version {} (current version is {})", version(), current),
            metadataPath(), kORLContainerErrorDomain, ORLContainerErrorUnsupportedVersion);
    }

    return writeMetadata(error);
}

bool ORLMutableContainer::writeMetadata(ErrorRef *error, bool synchronizeFolder) {
    // The requirement data in the order of their bytes, so that one container always writes the
    // same file.
    std::vector<orl::PlistData> blobs;
    if (_acl) {
        for (const auto &blob : _acl->requirementsData())
            blobs.push_back(blob);
    }
    // (Compared by hand: g++ 12 at -O3 warns falsely about the memcmp of vector's own <=>.)
    std::sort(blobs.begin(), blobs.end(), [](const orl::PlistData &a, const orl::PlistData &b) {
        const size_t common = std::min(a.size(), b.size());
        const int order = common ? std::memcmp(a.data(), b.data(), common) : 0;
        return order != 0 ? order < 0 : a.size() < b.size();
    });
    orl::PlistArray identity;
    for (auto &blob : blobs)
        identity.push_back(orl::PlistValue(std::move(blob)));
    _metadata.set(kORLContainerIdentityKey, orl::PlistValue(std::move(identity)));

    auto bytes = orl::PropertyList::toData(orl::PlistValue(_metadata), orl::PlistFormat::Binary, error);
    if (!bytes) return false;

    ORLContainerFileManager fileManager(shared_from_this());
    orl::ContainerRun run(*this, fileManager);
    // A run that holds the lock already (a creation, an upgrade pass) found the container directory
    // when it took it, and the save goes through the run's descriptor of that directory: making
    // the folder by its path again would change nothing the save uses.
    if (!run.holdsLock()) {
        orl::FileAttributes attributes;
        attributes.posixPermissions = 0700;
        if (!fileManager.createDirectory(orl::path::deletingLastComponent(metadataPath()), true, attributes,
                                         error))
            return false;
    }

    if (!run.lock(error, true)) return false;
    // What a save that died half-way left behind goes with the next one: once a run, since under
    // the lock that the run holds throughout no other save can leave one.
    if (run.firstStaleSaveSweep())
        orl::removeStaleSaveFiles(orl::path::deletingLastComponent(metadataPath()),
                                  orl::path::lastComponent(metadataPath()));

    stripDenyDeleteACL(metadataPath());

    // Written from a descriptor of the container directory, so that nothing planted on the way can
    // redirect the save.
    if (!orl::saveFileBeneath(run, metadataPath(), *bytes, nullptr, error, synchronizeFolder)) return false;

    setBackupPathForNow();
    setCreated(false);
    return true;
}

// The return value tells whether the question could be answered; the answer itself is in
// requiresMigration, which is assigned only on success.
bool ORLMutableContainer::preferenceDomain(const std::string &domain, bool &requiresMigration,
                                           ErrorRef *error) {
    const auto *entitlementsClass = orl::VelmFramework::entitlementsClass();
    if (!entitlementsClass)
        return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorActionFailed,
                                 "cannot locate VelmEntitlements class in Velm framework");

    auto owner = ownerCode();
    if (!owner)
        return containerSetError(error, orl::kCodeSigningErrorDomain, orl::kCodeSigningErrorNoEntitlements,
                                 "the container has no owner whose entitlements could be read");
    auto entitlements = entitlementsClass->entitlementsForCode(*owner, error);
    if (!entitlements) return false;

    std::set<std::string> shared;
    // Forms the union of both lists; a key the entitlements lack adds nothing.
    for (const char *key : {kSharedPreferenceReadOnly, kSharedPreferenceReadWrite}) {
        if (auto domains = entitlements->arrayEntitlementForKey(key))
            shared.insert(domains->begin(), domains->end());
    }
    // Compares whole strings: with "com.example.a" listed, "com.example.a" gives false and
    // "com.example.ab" gives true.
    requiresMigration = shared.find(domain) == shared.end();
    return true;
}
