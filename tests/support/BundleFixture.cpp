/*
 * Bundles are made in a fixed order: the directory, then the resource file, then the signature, so
 * that the signature is made over a bundle that already holds the resource. A failure in
 * BundleSigner becomes an exception with its error text.
 */
#include "support/BundleFixture.h"

#include <orl/BundleSigner.h>
#include <orl/CodeIdentity.h>
#include <orl/URL.h>

#include <fstream>
#include <stdexcept>

namespace orl::test {

namespace {

[[noreturn]] void fail(const std::string &what, const ErrorRef &error) {
    throw std::runtime_error(what + ": " + (error ? error->summary() : std::string("no error")));
}

} // namespace

void signBundle(const std::string &path, const BundleSpec &spec) {
    BundleSigningOptions options;
    options.signingIdentifier = spec.signingId;
    if (spec.sandboxed) options.entitlements.set(kAppSandboxEntitlement, PlistValue(true));
    // Applied after the sandbox entitlement, so an entry of the spec with the same key comes last.
    for (const auto &[key, value] : spec.entitlements)
        options.entitlements.set(key, value);
    options.key = spec.key;
    ErrorRef error;
    if (!BundleSigner::signBundle(URL::fileURLWithPath(path), options, &error))
        fail("signBundle " + path, error);
}

std::string makeSignedBundle(const std::string &path, const BundleSpec &spec) {
    ErrorRef error;
    if (!BundleSigner::createBundle(URL::fileURLWithPath(path), spec.bundleId, &error))
        fail("createBundle " + path, error);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // signing begins.
    std::ofstream(path + "/" + kFixtureResource) << "resource data\n";
    signBundle(path, spec);
    return path;
}

} // namespace orl::test
