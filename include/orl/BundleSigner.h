// BundleSigner: makes application bundles and signs them, for orlctl, tests and developers.
//
// An application bundle is a directory with:
//   Contents/Bundle.plist      a dictionary: "BundleIdentifier" (string) and "Executable" (a path
//                              relative to the bundle)
//   Contents/Signature.plist   the signature, a binary property list (written by signBundle):
//                              "Identifier", "Entitlements", "Digest", and for a key signature
//                              "SignerKey" and "Signature"
// and whatever else the application brings. The digest covers every item of the bundle except
// Contents/Signature.plist (path, type, mode, content hash or link target); the signature covers
// the identifier, the entitlements and the digest. Changing, adding or removing any file, or a
// mode, invalidates the signature until the bundle is signed again.
//
// Thread-safety: reentrant. Signing a bundle while another thread or process changes it gives a
// signature of some mixture of its states; sign bundles that are not in use.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/PropertyList.h>
#include <orl/SigningKey.h>
#include <orl/URL.h>

#include <optional>
#include <string>

namespace orl {

// How signBundle signs.
struct BundleSigningOptions {
    // The signing identifier; absent: the bundle identifier.
    std::optional<std::string> signingIdentifier;
    // The entitlements that the signature grants.
    PlistDictionary entitlements;
    // The signer; null signs ad hoc (no key; the designated requirement names the code digest).
    SigningKeyRef key;
};

class ORL_EXPORT BundleSigner {
  public:
    // Where createBundle puts the executable, relative to the bundle.
    static constexpr const char *kExecutableDirectory = "Contents/bin";

    // Makes a minimal unsigned bundle at `bundle`, which must not exist (its parent must):
    // Contents/Bundle.plist naming `bundleIdentifier`, an executable file
    // Contents/bin/<bundle name without extension>, and an empty Contents/Resources. On failure:
    // false with kCodeSigningErrorInvalidArgument (empty identifier, not a file URL) or
    // kCodeSigningErrorIO (the path exists, or a write failed); what was made is removed again.
    static bool createBundle(const URL &bundle, const std::string &bundleIdentifier,
                             ErrorRef *error = nullptr);

    // Signs the bundle at `bundle` as it is now and writes Contents/Signature.plist (replacing an
    // older one atomically). On failure: false, with the bundle reader's error when the bundle is
    // missing or malformed, kCodeSigningErrorInvalidArgument for an unusable signing identifier,
    // the digest walk's error, or kCodeSigningErrorIO when the signature cannot be written (the
    // old signature then stays).
    static bool signBundle(const URL &bundle, const BundleSigningOptions &options, ErrorRef *error = nullptr);
};

} // namespace orl
