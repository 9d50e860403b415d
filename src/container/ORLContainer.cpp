/*
 * Opens an application's container and answers questions about its location, metadata, requirement
 * list and paths. The factories end in initWithHomeDirectory, which fills in the path fields,
 * picks a schema and tries the versioned metadata file before the legacy identity file; both
 * loaders leave the same kind of dictionary in _metadata, which the accessors read. The location
 * functions turn a signing identifier into a folder name below a persona volume or a home. The
 * requirement list and the home's real path are worked out on first use, under their own mutexes.
 */
#include <orl/ORLContainer.h>

#include <orl/HomeDirectory.h>
#include <orl/HostFileManager.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLEnterpriseContainerSchema.h>
#include <orl/ORLPersonalContainerSchema.h>
#include <orl/Path.h>
#include <orl/Persona.h>
#include <orl/UTF8.h>
#include <orl/VelmUtilRealPathForPath.h>

#include "container/ContainerFileRead.h"
#include "container/HomeArgument.h"
#include "container/LossyASCII.h"
#include "essentials/ContainerError.h"
#include "essentials/ErrorSlot.h"
#include "hostfs/SanitizedPath.h"
#include "platform/LogFormat.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/time.h>

const char *const kORLContainerVersionKey = "Version";
const char *const kORLContainerIdentityKey = "Identity";
const char *const kORLContainerSandboxProfileDataKey = "SandboxProfileData";
const char *const kORLContainerSandboxProfileDataValidationInfoKey = "SandboxProfileDataValidationInfo";
const char *const kORLContainerMigrationStateKey = "MigrationState";
const char *const kORLContainerMigrationSkippedReasonKey = "MigrationSkippedReason";
const char *const kORLContainerMigrationStatePending = "pending";
const char *const kORLContainerMigrationStateSkipped = "skipped";

namespace {

constexpr const char *kLegacyIdentityFileName = "Identity";

// "Version" read as a signed 32-bit integer and widened with its sign. An integer keeps its low 32
// bits; a real is truncated toward zero and clamped to the 32-bit range (NaN reads as 0).
uint64_t versionFromNumber(const orl::PlistValue &value) {
    int32_t narrow = 0;
    if (auto integer = value.asInteger()) {
        // The casts go through unsigned types so that the high bits are simply dropped: 4294967297
        // (2^32 + 1) is read as 1, and 4294967295 as -1.
        narrow = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*integer)));
    } else if (auto real = value.asReal()) {
        // NaN is tested first because it fails both comparisons and would reach the cast, and
        // converting NaN or an out-of-range double to an integer is undefined. Otherwise 3.9 gives
        // 3, -3.9 gives -3 and 1e12 gives INT32_MAX.
        double d = *real;
        if (std::isnan(d))
            narrow = 0;
        else if (d >= static_cast<double>(INT32_MAX))
            narrow = INT32_MAX;
        else if (d <= static_cast<double>(INT32_MIN))
            narrow = INT32_MIN;
        else
            narrow = static_cast<int32_t>(d);
    }
    // Going through int64_t copies the sign into the high half, so -1 becomes 0xFFFFFFFFFFFFFFFF
    // and not 0x00000000FFFFFFFF.
    return static_cast<uint64_t>(static_cast<int64_t>(narrow));
}

bool isNumber(const orl::PlistValue &value) {
    return value.type() == orl::PlistType::Integer || value.type() == orl::PlistType::Real;
}

std::string missingKeyMessage(const char *key) {
    return fmt::format("key \"{}\" missing from metadata", key);
}

// A regular file with one name, the owner's read and write access and neither the immutable nor
// the append-only flag: what a permission repair of a file leaves alone.
bool ownerAccessibleFile(const struct statx &stx) {
    const unsigned needed = STATX_TYPE | STATX_MODE | STATX_NLINK;
    // statx may fill in fewer fields than were asked for, and the mask says which ones hold. It is
    // also 0 when the file could not be opened, so an unknown status counts as not accessible.
    if ((stx.stx_mask & needed) != needed) return false;
    // Only the owner's three bits are compared: 0644 and 0600 pass, while 0400 lacks write access
    // and 0700 has an execute bit that the rule does not accept.
    if (!S_ISREG(stx.stx_mode) || stx.stx_nlink != 1 || (stx.stx_mode & 0700) != 0600) return false;
    const uint64_t blocking = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    // An attribute bit means something only where stx_attributes_mask has it too. A file system
    // that does not report a flag is taken as not having it set.
    return !(stx.stx_attributes & stx.stx_attributes_mask & blocking);
}

// The characters a container identifier may keep; everything else of the ASCII form becomes '-'.
constexpr std::string_view kAllowedIdentifierCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_";

// The complement of the allowed set over ASCII, built once per process.
const std::array<bool, 128> &forbiddenCharacters() {
    static const std::array<bool, 128> forbidden = [] {
        std::array<bool, 128> table;
        // The table starts with everything forbidden and then clears the allowed characters, so a
        // character added to the allowed list needs no change here.
        table.fill(true);
        for (char c : kAllowedIdentifierCharacters)
            table[static_cast<unsigned char>(c)] = false;
        return table;
    }();
    return forbidden;
}

// Replaces every character of `text` that a container identifier may not keep with '-'.
void replaceForbiddenCharacters(char *text, size_t size) {
    const auto &forbidden = forbiddenCharacters();
    for (size_t i = 0; i < size; ++i) {
        // The unsigned cast keeps a byte from 0x80 up from becoming a negative index; such a byte
        // then fails the size test, which must stand before the table lookup.
        auto u = static_cast<unsigned char>(text[i]);
        if (u >= forbidden.size() || forbidden[u]) text[i] = '-';
    }
}

// base/"Library/Containers"/<container identifier>, built in one string; absent when the signing
// identifier or the base is empty, or when the identifier is "." or ".." (which consist of allowed
// characters but would name "Library/Containers" itself or its parent: such an identifier has no
// container, like an empty one).
std::optional<std::string> containerPathInBaseDirectory(const std::string &signingId, std::string_view base) {
    if (signingId.empty() || base.empty()) return std::nullopt;
    // An ASCII identifier (the lossy conversion leaves it as it is) is mapped in the path itself.
    std::string converted;
    // `given` only borrows its text, from `signingId` or from `converted`, which is why
    // `converted` is declared outside the branch and must outlive it.
    const bool ascii = orl::utf8::isASCII(signingId);
    if (!ascii) converted = ORLContainer::containerIdentifierForAppSigningId(signingId);
    const std::string_view given = ascii ? std::string_view(signingId) : std::string_view(converted);
    // As orl::path::appendingComponent would join them: the base without its trailing slashes.
    base = orl::path::withoutTrailingSlashes(base);
    constexpr std::string_view kContainers = "Library/Containers/";
    std::string path;
    // The 1 is for the slash between base and folder. Base "/home/u/" and identifier
    // "com.example.my app" give "/home/u/Library/Containers/com.example.my-app".
    path.reserve(base.size() + 1 + kContainers.size() + given.size());
    path.append(base);
    // The root already ends in its separator; another one would make "//Library".
    if (base != "/") path += '/';
    path.append(kContainers);
    const size_t start = path.size();
    path.append(given);
    // Only the ASCII form still needs this, since containerIdentifierForAppSigningId has already
    // replaced the characters of the other. It starts at `start` because the slashes and
    // characters of the base must stay as they are.
    if (ascii) replaceForbiddenCharacters(path.data() + start, given.size());
    const std::string_view identifier = std::string_view(path).substr(start);
    if (identifier == "." || identifier == "..") return std::nullopt;
    return path;
}

// The path of containerURLForAppSigningIdInBaseDirectory(`signingId`, `base`), empty when there is
// none. An absolute base gives the path that the URL would hold, built in one string; a relative
// one goes through the URL, which makes it absolute.
std::string containerPathForAppSigningId(const std::string &signingId,
                                         const std::optional<std::string> &base) {
    // Only an absolute base takes the direct way. An absent base goes on to the URL function,
    // which gives none, and so ends as an empty path.
    if (base && !base->empty() && base->front() == '/') {
        auto path = containerPathInBaseDirectory(signingId, *base);
        return path ? std::move(*path) : std::string();
    }
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(signingId, base);
    return url ? url->path() : std::string();
}

// `path` equals `prefix` or begins with `prefix` followed by "/".
bool isAtOrUnder(std::string_view path, std::string_view prefix) {
    // The byte after the prefix must be a slash: "/home/u/x" lies under "/home/u", but
    // "/home/user" does not. Equal lengths are tested first, so the index is read only when there
    // is such a byte.
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

} // namespace

ORLContainer::ORLContainer() = default;
ORLContainer::~ORLContainer() = default;

// ---- Opening ----

std::shared_ptr<ORLContainer> ORLContainer::containerForApplicationAtURL(const orl::URL &bundleURL,
                                                                         ErrorRef *error) {
    // The object is handed out only after its init succeeded. On failure the shared_ptr drops it,
    // so a caller does not see one with half-filled fields.
    std::shared_ptr<ORLContainer> container(new ORLContainer());
    return container->initWithApplicationAtURL(bundleURL, error) ? container : nullptr;
}

std::shared_ptr<ORLContainer>
ORLContainer::containerForApplicationAtURL(const orl::URL &bundleURL,
                                           const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    std::shared_ptr<ORLContainer> container(new ORLContainer());
    return container->initWithApplicationAtURL(bundleURL, homeDirectory, error) ? container : nullptr;
}

std::shared_ptr<ORLContainer>
ORLContainer::containerForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                       const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    std::shared_ptr<ORLContainer> container(new ORLContainer());
    return container->initWithCodeIdentity(codeIdentity, homeDirectory, error) ? container : nullptr;
}

std::shared_ptr<ORLContainer> ORLContainer::containerForAppSigningId(const std::string &signingId,
                                                                     ErrorRef *error) {
    return containerForAppSigningId(signingId, orl::processHomeDirectory(), error);
}

std::shared_ptr<ORLContainer>
ORLContainer::containerForAppSigningId(const std::string &signingId,
                                       const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    std::shared_ptr<ORLContainer> container(new ORLContainer());
    return container->initWithAppSigningId(signingId, homeDirectory, error) ? container : nullptr;
}

bool ORLContainer::initWithApplicationAtURL(const orl::URL &bundleURL, ErrorRef *error) {
    return initWithApplicationAtURL(bundleURL, orl::processHomeDirectory(), error);
}

bool ORLContainer::initWithApplicationAtURL(const orl::URL &bundleURL,
                                            const std::optional<std::string> &homeDirectory,
                                            ErrorRef *error) {
    CodeIdentityRef identity = StaticCodeIdentity::createWithURL(bundleURL, error);
    if (!identity) return false;
    return initWithCodeIdentity(identity, homeDirectory, error);
}

bool ORLContainer::initWithCodeIdentity(const CodeIdentityRef &codeIdentity,
                                        const std::optional<std::string> &homeArgument, ErrorRef *error) {
    // homeArgumentInPlace may return a reference to `fallback`, which therefore has to live as
    // long as `homeDirectory` is used.
    std::optional<std::string> fallback;
    const std::optional<std::string> &homeDirectory = orl::homeArgumentInPlace(homeArgument, fallback);
    if (!codeIdentity || !codeIdentity->isVelmed())
        return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorNotSandboxed,
                                 "application is not velmed");
    // The location that containerURLForCodeIdentity gives (its other failures are excluded above).
    auto volume = currentPersonaVolume();
    return initWithHomeDirectory(
        homeDirectory,
        containerPathForAppSigningId(codeIdentity->signingIdentifier(), volume ? volume : homeDirectory),
        error);
}

bool ORLContainer::initWithAppSigningId(const std::string &signingId,
                                        const std::optional<std::string> &homeArgument, ErrorRef *error) {
    std::optional<std::string> fallback;
    const std::optional<std::string> &homeDirectory = orl::homeArgumentInPlace(homeArgument, fallback);
    auto volume = currentPersonaVolume();
    return initWithHomeDirectory(
        homeDirectory, containerPathForAppSigningId(signingId, volume ? volume : homeDirectory), error);
}

bool ORLContainer::initWithHomeDirectory(const std::optional<std::string> &homeDirectory,
                                         const std::optional<orl::URL> &containerURL, ErrorRef *error) {
    // A missing URL becomes an empty path, which the other overload takes as no location.
    static const std::string noPath;
    return initWithHomeDirectory(homeDirectory, containerURL ? containerURL->path() : noPath, error);
}

bool ORLContainer::initWithHomeDirectory(const std::optional<std::string> &homeArgument,
                                         const std::string &containerPath, ErrorRef *error) {
    std::optional<std::string> fallback;
    const std::optional<std::string> &homeDirectory = orl::homeArgumentInPlace(homeArgument, fallback);
    // Holds the versioned loader's error until the legacy loader has had its turn. The legacy
    // loader gets no error slot, so when both fail the caller learns about Container.plist, and
    // when the second succeeds the caller's error is left alone.
    ErrorRef local;

    // Without a location the path fields stay empty and the versioned load reports it.
    bool personaVolumeFound = false;
    // initPathFields returns before it looks for a persona when the path is empty, so the lookup
    // is made here; the schema depends on it in either case.
    if (!initPathFields(homeDirectory, containerPath, &personaVolumeFound))
        personaVolumeFound = currentPersonaVolume().has_value();
    if (personaVolumeFound)
        _schema = ORLEnterpriseContainerSchema::sharedSchema();
    else
        _schema = ORLPersonalContainerSchema::sharedSchema();

    // Whatever made the versioned load fail, be it a missing file, bad syntax or a missing key,
    // the legacy file is tried next. It replaces _metadata as a whole, so nothing from the first
    // attempt remains.
    if (!tryLoadVersionedContainer(&local) && !tryLoadOldContainer(nullptr))
        return orl::storeError(error, std::move(local));

    // Both loaders leave an "Identity" array of data items only; the list is made from it when it
    // is first asked for.
    _acl.buildOnFirstUse(&_metadata);
    return true;
}

// ---- Loaders ----

bool ORLContainer::tryLoadVersionedContainer(ErrorRef *error) {
    orl::ErrorSlot slot(error);

    // The path fields are empty when initPathFields was given no container path.
    if (_metadataPath.empty())
        return containerSetError(slot, orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode,
                                 "no metadata path");

    // The file's own status tells a writable opening whether the file needs a repair.
    struct statx metadataStatus {};
    auto bytes = orl::readContainerFile(_metadataPath, orl::kPlistMaxInputSize, slot, &metadataStatus);
    // Both flags are set on every attempt, before the failure return, so a second load cannot keep
    // the values of the first.
    _metadataRead = bytes.has_value();
    _metadataOwnerAccessible = _metadataRead && ownerAccessibleFile(metadataStatus);
    // The leading :: selects the free function, which the member of the same name would otherwise
    // hide. It is given false as the outcome and hands that back, so this return also reports the
    // failure.
    if (!bytes)
        return ::recordPermissionsError(this, std::string("tryLoadVersionedContainer"), false, std::nullopt,
                                        _metadataPath, slot);

    // "Data" itself is looked at first: a folder there is what stat would find too, and its mode
    // and flags tell a writable opening whether it needs a repair. Anything else is stat'ed.
    _dataOwnerAccessible = false;
    struct statx stx {};
    // The entry is examined without following a link. A "Data" that links to a folder fails this
    // test, passes the stat below and is accepted, with _dataOwnerAccessible left false. For a
    // real folder 0755 and 0700 count as accessible; 0500 does not.
    if (::statx(AT_FDCWD, _dataPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE, &stx) == 0 &&
        S_ISDIR(stx.stx_mode)) {
        const uint64_t blocking = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
        _dataOwnerAccessible =
            (stx.stx_mode & 0700) == 0700 && !(stx.stx_attributes & stx.stx_attributes_mask & blocking);
    } else if (struct stat st; ::stat(_dataPath.c_str(), &st) != 0) {
        // Saved before the arguments for setError are built, as making strings may change errno.
        const int err = errno;
        return setError(slot, "Missing container Data directory", _dataPath, orl::kPOSIXErrorDomain, err);
    } else if (!S_ISDIR(st.st_mode)) {
        // Move the misplaced entry out of the way, beside the container's other entries.
        errno = 0;
        // The entry is renamed to the data path with "_<seconds>_<microseconds>" added, which
        // makes a clash with an earlier one unlikely. The load fails even when the rename works; a
        // later attempt then finds the name free.
        struct timeval now;
        if (gettimeofday(&now, nullptr) == 0) {
            // PATH_MAX covers the path, and the 64 further bytes the two numbers and their
            // underscores.
            char moved[PATH_MAX + 64];
            std::snprintf(moved, sizeof moved, "%s_%ld_%d", _dataPath.c_str(), static_cast<long>(now.tv_sec),
                          static_cast<int>(now.tv_usec));
            ::rename(_dataPath.c_str(), moved);
        }
        int err = errno;
        return setError(slot,
                        fmt::format("Misconfigured container Data directory (mode:0x{:x}, errno: {})",
                                    static_cast<unsigned>(st.st_mode), err),
                        _dataPath, orl::kPOSIXErrorDomain, err);
    }

    // Parsing waits until the data folder has been checked, and a parse error returns while the
    // former _metadata is still in place. `bytes` has been moved from here and is not to be read
    // again.
    auto parsed = orl::PropertyList::fromData(std::move(*bytes), slot);
    bytes.reset();
    if (!parsed) return false;
    // A list still to be made from the metadata in hand is made before that metadata goes.
    _acl.buildIfPending();
    // A top level that is not a dictionary holds none of the keys.
    if (orl::PlistDictionary *dictionary = parsed->asDictionary())
        _metadata = std::move(*dictionary);
    else
        _metadata = orl::PlistDictionary();

    // From here on a failure leaves the newly read dictionary in _metadata, because the keys are
    // checked after the assignment. An opening that fails this way discards the object unless the
    // legacy loader succeeds.
    const orl::PlistValue *identity = _metadata.find(kORLContainerIdentityKey);
    if (!identity || !identity->isArray())
        return setError(slot, missingKeyMessage(kORLContainerIdentityKey), std::nullopt,
                        kORLContainerErrorDomain, ORLContainerErrorInvalidMetadata);
    // The item types are checked now because the requirement list is built later, where no error
    // could be reported. An empty array passes and gives a list without requirements.
    for (const orl::PlistValue &item : *identity->asArray())
        if (!item.isData())
            return setError(slot,
                            fmt::format("key \"{}\" holds a {} where data is expected",
                                        kORLContainerIdentityKey, item.typeName()),
                            std::nullopt, kORLContainerErrorDomain, ORLContainerErrorInvalidMetadata);
    // Only presence and type are tested; out-of-range numbers are accepted and narrowed by
    // versionFromNumber.
    const orl::PlistValue *version = _metadata.find(kORLContainerVersionKey);
    if (!version || !isNumber(*version))
        return setError(slot, missingKeyMessage(kORLContainerVersionKey), std::nullopt,
                        kORLContainerErrorDomain, ORLContainerErrorInvalidMetadata);

    // Set only after the last check, so a failed load does not change what isLegacy says about the
    // metadata loaded before.
    _legacy = false;
    // The version is looked up only for a line that is written.
    if (orl::log::isDebugEnabled())
        orl::log::debug("tryLoadVersionedContainer: {} version: {}", _dataPath, this->version());
    return true;
}

bool ORLContainer::tryLoadOldContainer(ErrorRef *error) {
    orl::ErrorSlot slot(error);

    // Without a location there is no file to read: never a relative "Identity".
    if (_containerPath.empty())
        return containerSetError(slot, orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode,
                                 "no container path");

    const std::string identityPath = orl::path::appendingComponent(_containerPath, kLegacyIdentityFileName);
    auto bytes = orl::readContainerFile(identityPath, kMaxLegacyIdentitySize, slot);
    if (!bytes)
        return ::recordPermissionsError(this, std::string("tryLoadOldContainer"), false, std::nullopt,
                                        identityPath, slot);

    // This stat follows links, so a link to a folder serves as the data folder here too.
    struct stat st;
    if (_dataPath.empty() || ::stat(_dataPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return setError(slot, "legacy container has no data directory",
                        _dataPath.empty() ? std::nullopt : std::optional<std::string>(_dataPath),
                        orl::kHostErrorDomain, orl::kHostErrorFileNoSuchFile);

    // The legacy file is put into the form that a versioned file has: version 0 and an "Identity"
    // array whose single item is the whole file. The accessors and the list builder then need no
    // case of their own for it.
    orl::PlistDictionary metadata;
    metadata.set(kORLContainerVersionKey, orl::PlistValue(int64_t(0)));
    metadata.set(kORLContainerIdentityKey,
                 orl::PlistValue(orl::PlistArray{orl::PlistValue(std::move(*bytes))}));
    // A pending list still points at _metadata, so it has to be built before the next line
    // replaces the contents; otherwise it would be made from the new identity.
    _acl.buildIfPending();
    _metadata = std::move(metadata);
    _legacy = true;
    orl::log::debug("tryLoadOldContainer: existing container: {}", _dataPath);
    return true;
}

// ---- Metadata ----

uint64_t ORLContainer::version() const {
    const orl::PlistValue *value = _metadata.find(kORLContainerVersionKey);
    return value ? versionFromNumber(*value) : 0;
}

std::optional<std::string> ORLContainer::migrationState() const {
    const orl::PlistValue *value = _metadata.find(kORLContainerMigrationStateKey);
    if (!value || !value->asString()) return std::nullopt;
    return *value->asString();
}

// Reads the file again and leaves the loaded metadata alone, so the answer can differ from
// version(). No value means that the file could not be read or is not a dictionary; a dictionary
// without the key gives 0, as version() does.
std::optional<uint64_t> ORLContainer::versionOnDisk() const {
    auto bytes = orl::readContainerFile(_metadataPath, orl::kPlistMaxInputSize);
    if (!bytes) return std::nullopt;
    auto value = orl::PropertyList::fromData(*bytes);
    const orl::PlistDictionary *top = value ? value->asDictionary() : nullptr;
    if (!top) return std::nullopt;
    const orl::PlistValue *version = top->find(kORLContainerVersionKey);
    return version ? versionFromNumber(*version) : 0;
}

void ORLContainer::resetVersion() {
    // Changes the dictionary in memory only; versionOnDisk still sees the old number.
    _metadata.set(kORLContainerVersionKey, orl::PlistValue(int64_t(0)));
}

bool ORLContainer::hasLatestSchema() const {
    // A version above the schema's own counts as the latest too: with a current version of 4, both
    // 4 and 5 pass and 3 does not.
    return _schema && version() >= _schema->currentVersion();
}

std::optional<orl::PlistData> ORLContainer::sandboxProfileData() const {
    const orl::PlistValue *value = _metadata.find(kORLContainerSandboxProfileDataKey);
    // A value of another type is treated like a missing one, and the data is returned as a copy
    // that stays good when the metadata changes.
    if (!value || !value->asData()) return std::nullopt;
    return *value->asData();
}

std::optional<orl::PlistDictionary> ORLContainer::sandboxProfileDataValidationInfo() const {
    const orl::PlistValue *value = _metadata.find(kORLContainerSandboxProfileDataValidationInfoKey);
    if (!value || !value->asDictionary()) return std::nullopt;
    return *value->asDictionary();
}

// ---- Location ----

std::string ORLContainer::containerIdentifierForAppSigningId(const std::string &signingId) {
    // The conversion comes first because the table covers ASCII only. "Grüße App" becomes "Grusse
    // App" and then "Grusse-App". Different identifiers can meet in one folder name: "a b" and
    // "a-b" both give "a-b".
    std::string identifier = orl::lossyASCII(signingId);
    replaceForbiddenCharacters(identifier.data(), identifier.size());
    return identifier;
}

std::optional<orl::URL>
ORLContainer::containerURLForAppSigningIdInBaseDirectory(const std::optional<std::string> &signingId,
                                                         const std::optional<std::string> &baseDirectory) {
    // Absent input gives an absent URL, as do the empty and dot names refused by
    // containerPathInBaseDirectory. There is no error parameter, so the reason is not reported.
    if (!signingId || !baseDirectory) return std::nullopt;
    auto path = containerPathInBaseDirectory(*signingId, *baseDirectory);
    if (!path) return std::nullopt;
    return orl::URL::fileURLWithPath(std::move(*path));
}

std::optional<orl::URL>
ORLContainer::containerURLForAppSigningId(const std::optional<std::string> &signingId) {
    return containerURLForAppSigningIdInBaseDirectory(signingId, currentPersonaOrHomeDirectory());
}

std::optional<orl::URL>
ORLContainer::containerURLForAppSigningIdAndHomeDirectory(const std::optional<std::string> &signingId,
                                                          const std::optional<std::string> &) {
    return containerURLForAppSigningId(signingId);
}

std::optional<orl::URL>
ORLContainer::containerURLForCodeIdentity(const CodeIdentityRef &codeIdentity,
                                          const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    if (!codeIdentity) {
        containerSetError(error, orl::kPOSIXErrorDomain, EINVAL, "no code identity");
        return std::nullopt;
    }
    if (!codeIdentity->isVelmed()) {
        // The name is worked out only for a caller that wants the error; the path is preferred,
        // with the signing identifier for code that has no location.
        if (error) {
            auto location = codeIdentity->location();
            std::string name = location ? location->path() : codeIdentity->signingIdentifier();
            containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorNotSandboxed,
                              name + " is not Velm-enabled");
        }
        return std::nullopt;
    }
    return containerURLForAppSigningIdInBaseDirectory(codeIdentity->signingIdentifier(),
                                                      currentPersonaOrHomeDirectoryOverride(homeDirectory));
}

std::optional<orl::URL> ORLContainer::containerURLForApplicationAtURL(
    const orl::URL &bundleURL, const std::optional<std::string> &homeDirectory, ErrorRef *error) {
    CodeIdentityRef identity = StaticCodeIdentity::createWithURL(bundleURL, error);
    if (!identity) return std::nullopt;
    return containerURLForCodeIdentity(identity, homeDirectory, error);
}

std::optional<orl::URL> ORLContainer::containerURLForApplicationAtURL(const orl::URL &bundleURL,
                                                                      ErrorRef *error) {
    return containerURLForApplicationAtURL(bundleURL, orl::processHomeDirectory(), error);
}

// ---- Persona and home ----

std::optional<std::string> ORLContainer::currentPersonaVolume() {
    uint32_t id = orl::personaGetCurrentId();
    // No value means that the home is to be used. That is the outcome for no persona, a persona
    // that is not an enterprise one, and a failed lookup alike.
    if (id == orl::kNoPersona) return std::nullopt;

    orl::PersonaInfo info{};
    info.version = 1;
    if (orl::personaGetInfo(id, &info) != 0 || info.type != orl::kPersonaTypeEnterprise) return std::nullopt;

    // The buffer starts zeroed and strnlen stops at its size, so the string is bounded even if no
    // terminator was written.
    char buffer[orl::kPersonaPathMax] = {};
    if (orl::personaGetPath(id, buffer, sizeof buffer) != 0) return std::nullopt;
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::string ORLContainer::currentPersonaOrHomeDirectory() {
    // The order decides: the persona volume, then the first user home that the search gives, and
    // the process's home only when that result is missing or empty.
    if (auto volume = currentPersonaVolume()) return *volume;
    auto found = orl::searchPathForDirectories(orl::kUserHomeDirectory, orl::kUserHomeSearchMask, true);
    if (!found.empty() && !found.front().empty()) return found.front();
    return orl::processHomeDirectory();
}

std::optional<std::string>
ORLContainer::currentPersonaOrHomeDirectoryOverride(const std::optional<std::string> &homeDirectory) {
    // An enterprise persona wins even over a home that the caller named.
    if (auto volume = currentPersonaVolume()) return volume;
    return homeDirectory;
}

// ---- Paths ----

bool ORLContainer::initPathFields(const std::optional<std::string> &homeDirectory,
                                  const std::string &containerPath, bool *personaVolumeFound) {
    // Cleared before the first return, so the caller's flag has a definite value when the path is
    // empty as well.
    if (personaVolumeFound) *personaVolumeFound = false;
    if (containerPath.empty()) return false;

    std::optional<std::string> volume = currentPersonaVolume();
    if (personaVolumeFound) *personaVolumeFound = volume.has_value();
    // Only the stored volume is resolved to its real path; `containerPath` was built from the
    // volume as reported and is kept as given.
    if (volume) volume = VelmUtilRealPathForPath(*volume);

    // The home directory's real path is resolved when it is first asked for (homeDirPath).
    assignPathFields(homeDirectory, std::move(volume), containerPath);
    // Has to follow assignPathFields, which clears the flag; the other way round the unresolved
    // home would be taken as final. Without a home there is nothing to resolve and the flag stays
    // false.
    _homeDirPathPending.store(homeDirectory.has_value(), std::memory_order_release);
    return true;
}

void ORLContainer::assignPathFields(std::optional<std::string> homeDirPath,
                                    std::optional<std::string> personaVolume, std::string containerPath,
                                    std::optional<std::string> dataPath) {
    _homeDirPath = std::move(homeDirPath);
    _homeDirPathPending.store(false, std::memory_order_release);
    _personaVolume = std::move(personaVolume);
    _containerPath = std::move(containerPath);
    // The metadata path is always derived from the container path, while the data path can be
    // given by the caller: "/c/a" yields "/c/a/Container.plist" and, by default, "/c/a/Data".
    _metadataPath = orl::path::appendingComponent(_containerPath, "Container.plist");
    _dataPath = dataPath ? std::move(*dataPath) : orl::path::appendingComponent(_containerPath, "Data");
}

void ORLContainer::resolveHomeDirPath() const {
    std::lock_guard<std::mutex> lock(_homeDirPathMutex);
    // Tested again under the lock: a thread that waited while another did the work finds the flag
    // cleared and must not resolve the path a second time. The mutex orders this load, so relaxed
    // is enough.
    if (!_homeDirPathPending.load(std::memory_order_relaxed)) return;
    if (_homeDirPath) _homeDirPath = VelmUtilRealPathForPath(*_homeDirPath);
    // Stored last and with release, so a thread that sees false through an acquire load also sees
    // the finished path.
    _homeDirPathPending.store(false, std::memory_order_release);
}

// ---- Access-control list ----

ORLContainer::LazyRequirementACL &ORLContainer::LazyRequirementACL::operator=(ORLContainerACLRef acl) {
    std::lock_guard<std::mutex> lock(_mutex);
    _acl = std::move(acl);
    // A list that is set directly cancels a pending build; were the flag left set, the next use
    // would overwrite this list with one made from the metadata.
    _source = nullptr;
    _pending.store(false, std::memory_order_release);
    return *this;
}

void ORLContainer::LazyRequirementACL::buildOnFirstUse(const orl::PlistDictionary *metadata) {
    std::lock_guard<std::mutex> lock(_mutex);
    _acl.reset();
    // Keeps a pointer, not a copy. The dictionary must stay at its address with its identity
    // unchanged until the list is built, which is why the loaders call buildIfPending before they
    // replace _metadata.
    _source = metadata;
    _pending.store(true, std::memory_order_release);
}

void ORLContainer::LazyRequirementACL::build() const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_pending.load(std::memory_order_relaxed)) return;
    // A missing source, a missing key and a value that is no array all lead to a list made from no
    // requirements.
    const orl::PlistValue *identity = _source ? _source->find(kORLContainerIdentityKey) : nullptr;
    const orl::PlistArray *items = identity ? identity->asArray() : nullptr;
    _acl = items ? ORLContainerACL::containerACLWithCodeRequirementData(*items)
                 : ORLContainerACL::containerACLWithCodeRequirements({});
    // Dropped once the list exists, so later changes to the metadata no longer reach it.
    _source = nullptr;
    _pending.store(false, std::memory_order_release);
}

orl::URL ORLContainer::baseURL() const {
    return orl::URL::fileURLWithPath(_containerPath);
}

orl::URL ORLContainer::dataURL() const {
    return orl::URL::fileURLWithPath(_dataPath);
}

orl::URL ORLContainer::rebasedFileURL(const orl::URL &url) const {
    if (!url.isFileURL() || _dataPath.empty()) return url;
    const std::string &path = url.path();
    // Tested before the home because the data folder usually lies inside it: without this, a path
    // already under "Data" would be moved a second time.
    if (isAtOrUnder(path, _dataPath)) return url;
    const std::optional<std::string> &home = homeDirPath();
    // With home "/home/u" and data path "/c/a/Data", "/home/u/x.txt" becomes "/c/a/Data/x.txt" and
    // the home itself becomes "/c/a/Data". The comparison is by text, against the home's resolved
    // path.
    if (home && !home->empty() && isAtOrUnder(path, *home))
        return orl::URL::fileURLWithPath(_dataPath + path.substr(home->size()));
    return url;
}

bool orl::URL::isInContainer(const ORLContainer &container) const {
    // True when rebasing changes nothing. That holds for a URL under the data folder, and equally
    // for one that rebasing does not touch, such as a web address or a file outside the home.
    return container.rebasedFileURL(*this) == *this;
}

std::string ORLContainer::sanitizedPath(const std::string &path) const {
    return orl::sanitizedPath(path, homeDirPath());
}

// ---- Errors ----

bool ORLContainer::setError(ErrorRef *error, const std::string &message,
                            const std::optional<std::string> &path, const std::string &domain,
                            int64_t code) const {
    return orl::setContainerError(error, domain, code, message, path);
}

void ORLContainer::recordPermissionsError(const std::optional<std::string> &auxString,
                                          const std::optional<std::string> &writePath,
                                          const std::optional<std::string> &readPath, ErrorRef *error) const {
    ORLContainerErrorsRecordPermissionsError(homeDirPath(), containerPath(), auxString, writePath, readPath,
                                             error);
}

bool recordPermissionsError(const ORLContainer *container, const std::optional<std::string> &auxString,
                            bool succeeded, const std::optional<std::string> &writePath,
                            const std::optional<std::string> &readPath, ErrorRef *error) {
    // Returns `succeeded` unchanged on every way out, so a caller can return the call's result
    // directly. An error that is not about permissions passes through as it is.
    if (succeeded || !error || !*error || !ORLContainerErrorsIsPermissionsError(*error)) return succeeded;
    std::optional<std::string> home;
    std::optional<std::string> base;
    if (container) {
        // Empty paths are treated as unknown. Both values stay absent for a null container, so the
        // member call below is reached only with a real one.
        if (container->homeDirPath() && !container->homeDirPath()->empty()) home = container->homeDirPath();
        if (!container->containerPath().empty()) base = container->baseURL().path();
    }
    if (home && base) {
        container->recordPermissionsError(auxString, writePath, readPath, error);
    } else if (home) {
        *error = HostError::withDescription(
            kORLContainerErrorDomain, ORLContainerErrorInvalidPathSpecification,
            fmt::format("Could not get container base path from container:{}", fmt::ptr(container)));
    } else {
        // Without a home the error keeps its domain, code and other entries; only the description
        // is replaced, and the new text ends with the old one.
        orl::UserInfo info = (*error)->userInfo();
        info[orl::kLocalizedDescriptionKey] =
            fmt::format("Could not get userHomeDirectory() from container: {} -- {}", fmt::ptr(container),
                        (*error)->localizedDescription().value_or("no home directory"));
        *error = HostError::make((*error)->domain(), (*error)->code(), std::move(info));
    }
    return succeeded;
}
