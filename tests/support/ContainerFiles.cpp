/*
 * Containers are laid out directly with file-system calls, without going through the container
 * classes except to turn a signing identifier into a directory name. Versioned and legacy
 * containers share the same path and Data directory and differ only in the file written beside it.
 */
#include "support/ContainerFiles.h"

#include "support/SchemaFiles.h"

#include <orl/ORLContainer.h>

#include <filesystem>
#include <stdexcept>

namespace orl::test {

std::string containerPathFor(const std::string &home, const std::string &signingId) {
    return home + "/Library/Containers/" + ORLContainer::containerIdentifierForAppSigningId(signingId);
}

PlistDictionary containerMetadata(int64_t version, const std::vector<PlistData> &identity) {
    PlistArray items;
    for (const auto &data : identity)
        items.push_back(PlistValue(data));
    return PlistDictionary{{"Version", PlistValue(version)}, {"Identity", PlistValue(std::move(items))}};
}

std::string writeContainer(const std::string &home, const std::string &signingId,
                           const std::optional<PlistValue> &metadata, PlistFormat format) {
    std::string path = containerPathFor(home, signingId);
    // Makes the missing parents under home as well, and accepts a directory that already exists.
    std::filesystem::create_directories(path + "/Data");
    if (metadata) writePlistFile(path + "/Container.plist", *metadata, format);
    return path;
}

std::string writeLegacyContainer(const std::string &home, const std::string &signingId,
                                 const PlistData &identity) {
    std::string path = writeContainer(home, signingId, std::nullopt);
    // The range constructor keeps zero bytes, so binary identity data arrives whole.
    writeTextFile(path + "/Identity", std::string(identity.begin(), identity.end()));
    return path;
}

} // namespace orl::test
