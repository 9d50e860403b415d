// BundleDigest: the content digest of an application bundle, SHA-256 over a canonical listing of
// every item of the bundle except its signature file.
//
// Listing format (version 1). The listing is the ASCII header "orl.bundle-listing.v1\n" followed
// by one record per item below the bundle's root directory (the root itself has none), in
// depth-first pre-order with the entries of each directory in byte order of their names
// (memcmp), a directory's record before those of its entries. The item "Contents/Signature.plist"
// is left out, whatever its type. A record is:
//   u32 path length, path      the path relative to the root, components joined by "/"
//   u8  type                   'd' directory, 'f' regular file, 'l' symbolic link
//   u32 mode                   st_mode & 07777 for 'd' and 'f'; 0 for 'l'
//   u32 content length, content
//                              'f': the 32-byte SHA-256 of the file's bytes
//                              'l': the link's target text
//                              'd': empty
// All integers are big-endian. The walk never follows a symbolic link (a link is recorded by its
// target text, wherever it points); other item types (FIFOs, sockets, devices) make the bundle
// unusable. File contents are hashed in a stream, so memory does not grow with file size.
//
// Limits: directories nested deeper than kMaxDepth below the root, or more than kMaxEntries items,
// make the walk fail, so a hostile bundle cannot exhaust descriptors or memory.
//
// Thread-safety: reentrant; each call has its own state.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/HostError.h>

#include <orl/PropertyList.h>

#include <optional>
#include <string>
#include <vector>

namespace orl {

// A file whose bytes the digest walk keeps while it hashes them, so that what a caller parses is
// exactly what the digest covers (one read of the file). `path` is relative to the bundle's root.
struct CapturedBundleFile {
    enum class State {
        Absent,   // no item at the path (or a folder on the way is missing)
        File,     // a regular file; `bytes` holds what was hashed
        NotAFile, // a symbolic link, folder or other item at the path or on the way
        TooLarge, // a regular file larger than `limit`
    };
    std::string path;
    size_t limit = 0;
    State state = State::Absent;
    PlistData bytes;
};

class BundleDigest {
  public:
    static constexpr size_t kMaxDepth = 128;
    static constexpr size_t kMaxEntries = 1'000'000;
    static constexpr const char *kListingHeader = "orl.bundle-listing.v1\n";
    static constexpr const char *kSignaturePath = "Contents/Signature.plist";

    // The digest of the bundle whose root directory is open at `rootfd` (borrowed, not closed).
    // `rootPath` names the root in error messages. On failure: absent, with
    // kCodeSigningErrorBundleMalformed for an unsupported item type or a limit passed, and
    // kCodeSigningErrorIO (underlying POSIX error) when an item cannot be read or changes during
    // the walk.
    // When `captures` is given, the bytes of each of its files are kept as they are hashed (see
    // CapturedBundleFile); a capture's state is meaningful only when the walk succeeds.
    static std::optional<Digest256> compute(int rootfd, const std::string &rootPath,
                                            ErrorRef *error = nullptr,
                                            std::vector<CapturedBundleFile> *captures = nullptr);
    // Opens `rootPath` as a directory first; kCodeSigningErrorBundleNotFound when that fails.
    static std::optional<Digest256> computeAtPath(const std::string &rootPath, ErrorRef *error = nullptr);
};

} // namespace orl
