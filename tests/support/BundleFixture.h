// Application bundles for tests: a minimal bundle made and signed through BundleSigner, with a
// resource file to tamper with.
#pragma once

#include <orl/PropertyList.h>
#include <orl/SigningKey.h>

#include <optional>
#include <string>

namespace orl::test {

struct BundleSpec {
    std::string bundleId = "com.example.App";
    std::optional<std::string> signingId;
    bool sandboxed = true;
    // Added to the entitlements (after the sandbox entitlement).
    PlistDictionary entitlements;
    // Null signs ad hoc.
    SigningKeyRef key;
};

// The resource file that makeSignedBundle puts in every bundle, relative to the bundle.
inline constexpr const char *kFixtureResource = "Contents/Resources/data.txt";

// Creates the bundle directory `path` (its parent must exist), with kFixtureResource, and signs
// it as `spec` says. Returns `path`; throws std::runtime_error with the library's error text on
// failure.
std::string makeSignedBundle(const std::string &path, const BundleSpec &spec = {});
// Signs the bundle at `path` again as `spec` says; throws on failure.
void signBundle(const std::string &path, const BundleSpec &spec = {});

} // namespace orl::test
