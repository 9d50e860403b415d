#include <orl/ORLContainer.h>

#include <orl/HostFileManager.h>
#include <orl/ORLContainerErrors.h>
#include <orl/Path.h>
#include <orl/Persona.h>
#include <orl/VelmUtilRealPathForPath.h>

#include "container/SanitizedPath.h"
#include "platform/LogFormat.h"
#include "platform/LossyASCII.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// The characters a container identifier may keep; everything else of the ASCII form becomes '-'.
constexpr std::string_view kAllowedIdentifierCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_";

// The complement of the allowed set over ASCII, built once per process.
const std::array<bool, 128> &forbiddenCharacters() {
    static const std::array<bool, 128> forbidden = [] {
        std::array<bool, 128> table;
        table.fill(true);
        for (char c : kAllowedIdentifierCharacters)
            table[static_cast<unsigned char>(c)] = false;
        return table;
    }();
    return forbidden;
}

// `path` equals `prefix` or begins with `prefix` followed by "/".
bool isAtOrUnder(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

} // namespace

ORLContainer::ORLContainer() = default;
ORLContainer::~ORLContainer() = default;

// ---- Location ----

std::string ORLContainer::containerIdentifierForAppSigningId(const std::string &signingId) {
    std::string identifier = orl::lossyASCII(signingId);
    const auto &forbidden = forbiddenCharacters();
    for (char &c : identifier) {
        auto u = static_cast<unsigned char>(c);
        if (u >= forbidden.size() || forbidden[u]) c = '-';
    }
    return identifier;
}

std::optional<orl::URL>
ORLContainer::containerURLForAppSigningIdInBaseDirectory(const std::optional<std::string> &signingId,
                                                         const std::optional<std::string> &baseDirectory) {
    if (!signingId || signingId->empty() || !baseDirectory || baseDirectory->empty()) return std::nullopt;
    std::string path = orl::path::appendingComponent(*baseDirectory, "Library/Containers");
    path = orl::path::appendingComponent(path, containerIdentifierForAppSigningId(*signingId));
    return orl::URL::fileURLWithPath(path);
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
    return containerURLForApplicationAtURL(bundleURL, orl::HostHomeDirectory(), error);
}

// ---- Persona and home ----

std::optional<std::string> ORLContainer::currentPersonaVolume() {
    uint32_t id = orl::personaGetCurrentId();
    if (id == orl::kNoPersona) return std::nullopt;

    orl::PersonaInfo info{};
    info.version = 1;
    if (orl::personaGetInfo(id, &info) != 0 || info.type != orl::kPersonaTypeEnterprise) return std::nullopt;

    char buffer[orl::kPersonaPathMax] = {};
    if (orl::personaGetPath(id, buffer, sizeof buffer) != 0) return std::nullopt;
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::string ORLContainer::currentPersonaOrHomeDirectory() {
    if (auto volume = currentPersonaVolume()) return *volume;
    auto found = orl::HostSearchPathForDirectories(orl::kUserHomeDirectory, orl::kUserHomeSearchMask, true);
    if (!found.empty() && !found.front().empty()) return found.front();
    return orl::HostHomeDirectory();
}

std::optional<std::string>
ORLContainer::currentPersonaOrHomeDirectoryOverride(const std::optional<std::string> &homeDirectory) {
    if (auto volume = currentPersonaVolume()) return volume;
    return homeDirectory;
}

// ---- Paths ----

bool ORLContainer::initPathFields(const std::optional<std::string> &homeDirectory,
                                  const std::string &containerPath, bool *personaVolumeFound) {
    if (personaVolumeFound) *personaVolumeFound = false;
    if (containerPath.empty()) return false;

    std::optional<std::string> home;
    if (homeDirectory) home = VelmUtilRealPathForPath(*homeDirectory);

    std::optional<std::string> volume = currentPersonaVolume();
    if (personaVolumeFound) *personaVolumeFound = volume.has_value();
    if (volume) volume = VelmUtilRealPathForPath(*volume);

    assignPathFields(std::move(home), std::move(volume), containerPath);
    return true;
}

void ORLContainer::assignPathFields(std::optional<std::string> homeDirPath,
                                    std::optional<std::string> personaVolume, std::string containerPath,
                                    std::optional<std::string> dataPath) {
    _homeDirPath = std::move(homeDirPath);
    _personaVolume = std::move(personaVolume);
    _containerPath = std::move(containerPath);
    _metadataPath = orl::path::appendingComponent(_containerPath, "Container.plist");
    _dataPath = dataPath ? std::move(*dataPath) : orl::path::appendingComponent(_containerPath, "Data");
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
    if (isAtOrUnder(path, _dataPath)) return url;
    if (_homeDirPath && !_homeDirPath->empty() && isAtOrUnder(path, *_homeDirPath))
        return orl::URL::fileURLWithPath(_dataPath + path.substr(_homeDirPath->size()));
    return url;
}

bool orl::URL::isInContainer(const ORLContainer &container) const {
    return container.rebasedFileURL(*this) == *this;
}

std::string ORLContainer::sanitizedPath(const std::string &path) const {
    return orl::sanitizedPath(path, _homeDirPath);
}

// ---- Errors ----

bool ORLContainer::setError(ErrorRef *error, const std::string &message,
                            const std::optional<std::string> &path, const std::string &domain,
                            int64_t code) const {
    if (path)
        orl::log::debug("Container error for path {}: {}", *path, message);
    else
        orl::log::debug("Container error: {}", message);
    if (error) {
        orl::UserInfo info{{orl::kLocalizedDescriptionKey, message}};
        if (path) info.emplace(orl::kFilePathErrorKey, *path);
        *error = HostError::make(domain, code, std::move(info));
    }
    return false;
}
