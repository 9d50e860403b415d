// Containers on disk for tests: the directory of a signing identifier under a home, with a
// metadata file (or a legacy "Identity" file) and a "Data" directory.
#pragma once

#include <orl/PropertyList.h>

#include <optional>
#include <string>
#include <vector>

namespace orl::test {

// home/Library/Containers/<container identifier of signingId>.
std::string containerPathFor(const std::string &home, const std::string &signingId);

// Metadata of a versioned container: "Version" and "Identity" (the given requirement data).
PlistDictionary containerMetadata(int64_t version, const std::vector<PlistData> &identity = {});

// Creates the container directory of `signingId` under `home` with "Data" and, when given, the
// metadata file in `format`. Returns the container path; throws std::runtime_error on failure.
std::string writeContainer(const std::string &home, const std::string &signingId,
                           const std::optional<PlistValue> &metadata,
                           PlistFormat format = PlistFormat::Binary);

// Creates a legacy container: a raw "Identity" file holding `identity`, "Data", no metadata.
std::string writeLegacyContainer(const std::string &home, const std::string &signingId,
                                 const PlistData &identity);

} // namespace orl::test
