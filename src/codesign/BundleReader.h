// BundleReader: opens an application bundle safely and reads its two property lists,
// Contents/Bundle.plist and Contents/Signature.plist, and replaces the signature file.
//
// The bundle's root may be reached through a symbolic link (the caller named it), but nothing
// below it is: "Contents" must be a real directory and both property lists regular files, each
// opened with O_NOFOLLOW relative to the directory above it. A property list larger than
// kMaxPlistSize is refused from its size, without being read.
//
// Bundle.plist is a dictionary with "BundleIdentifier" (a non-empty string) and "Executable" (a
// path relative to the bundle, without "." or ".." components).
//
// Thread-safety: an object is used by one thread at a time; it holds the two directories open.
#pragma once

#include "codesign/CodeSignature.h"
#include "platform/ScopedDescriptor.h"

#include <orl/HostError.h>
#include <orl/PropertyList.h>

#include <optional>
#include <string>

namespace orl {

class BundleReader {
  public:
    static constexpr size_t kMaxPlistSize = 16u << 20;

    struct BundleInfo {
        std::string bundleIdentifier;
        std::string executable;
    };

    // Opens the bundle's root and its Contents directory. On failure: absent, with
    // kCodeSigningErrorBundleNotFound when the root is no directory, kCodeSigningErrorBundleMalformed
    // when Contents is missing, a symbolic link or no directory, kCodeSigningErrorIO otherwise.
    static std::optional<BundleReader> open(const std::string &bundlePath, ErrorRef *error = nullptr);

    const std::string &path() const { return _path; }
    int rootDescriptor() const { return _root.get(); }

    // Reads Contents/Bundle.plist; absent with kCodeSigningErrorBundleMalformed when it is
    // missing, not a regular file, too large or invalid, kCodeSigningErrorIO when unreadable.
    std::optional<BundleInfo> readBundleInfo(ErrorRef *error = nullptr) const;
    // Parses the bytes of the Contents/Bundle.plist of the bundle at `bundlePath` (read by the
    // caller, for instance while they were hashed); fails as readBundleInfo does for invalid
    // contents.
    static std::optional<BundleInfo> bundleInfoFromData(const PlistData &bytes, const std::string &bundlePath,
                                                        ErrorRef *error = nullptr);
    // Reads Contents/Signature.plist; absent with kCodeSigningErrorUnsigned when there is none,
    // kCodeSigningErrorSignatureMalformed when it is not a regular file, too large or invalid,
    // kCodeSigningErrorIO when unreadable.
    std::optional<CodeSignature> readSignature(ErrorRef *error = nullptr) const;
    // Replaces Contents/Signature.plist with `signature` as a binary property list, atomically
    // (a temporary file in Contents, then rename). kCodeSigningErrorIO on failure; the old file
    // stays.
    bool writeSignature(const CodeSignature &signature, ErrorRef *error = nullptr) const;

  private:
    BundleReader(std::string path, ScopedDescriptor root, ScopedDescriptor contents);
    // Reads a Contents file of at most kMaxPlistSize bytes and parses it; `missing` is the code
    // for a file that does not exist, `malformed` for one that is not usable.
    std::optional<PlistValue> readPlist(const char *name, CodeSigningErrorCode missing,
                                        CodeSigningErrorCode malformed, ErrorRef *error) const;

    std::string _path;
    ScopedDescriptor _root;
    ScopedDescriptor _contents;
};

} // namespace orl
