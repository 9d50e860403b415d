// SignerTrustStore: who may claim a signing identifier. Any Ed25519 key can sign a bundle that
// names any identifier, so a valid signature alone says nothing about whether the bundle really is
// "com.example.mail". The trust store lists the signer keys that the administrator or the user
// trusts, each with the identifier patterns it may sign, and ad-hoc pins: one identifier and the
// exact code digest of a local build. Container creation migrates the user's existing data only
// into the container of code that the store trusts for its identifier.
//
// Where the store is read from, one file per signer or pin, in file-name order:
//   system  <sysconfdir>/orl-containers/trusted-signers.d   (kSystemTrustDirectory; for packages)
//   user    $XDG_CONFIG_HOME/orl-containers/trusted-signers.d when XDG_CONFIG_HOME is absolute,
//           else <home>/.config/orl-containers/trusted-signers.d
// Only names that end in ".trust" and do not start with "." are read; other names are skipped
// silently (temporary files, editor backups). A missing folder is an empty one.
//
// File format (text, at most kMaxTrustFileSize bytes, every line ending in "\n", no "\r"):
//   orl-trusted-signer-v1                   first line, exactly
//   # any text                              comment lines and empty lines may stand anywhere after it
//   key <64 lower-case hex digits>          the Ed25519 public key of a signer, or
//   ad-hoc <64 lower-case hex digits>       the SHA-256 code digest of an ad-hoc signed bundle
//   identifier <pattern>                    one line per pattern; at least one
// A file holds exactly one "key" or one "ad-hoc" line. A signer's pattern is an identifier
// ("com.example.mail", matched exactly), a prefix ending in ".*" ("com.example.*": any identifier
// that starts with "com.example." and has more after it, so not "com.example" nor
// "com.examplex.mail"), or "*" alone (every identifier; only by explicit choice). An ad-hoc pin
// has exactly one "identifier" line, a plain identifier. A pattern holds no control character,
// starts and ends with no space, and has no "*" other than the ones above; a pattern is not
// repeated. Keyword and value are separated by one space. Anything else makes the file malformed.
//
// Files are untrusted input. A file is ignored entirely, with one log line (level error), when it
// is malformed, is not a regular file (a symbolic link is not followed), is larger than the limit,
// cannot be read, is owned by someone other than the user or root, or may be written by group or
// others. A folder that is not a directory, is owned by someone else or may be written by group or
// others is ignored the same way, with every file in it. Ignored files are kept in
// rejectedFiles() so that tools can show them. Log lines:
//   "Ignoring trust file <path>: <reason>"   and   "Ignoring trust folder <path>: <reason>"
//
// Writing (addSigner, addAdHocPin, remove) replaces files atomically: a temporary file in the same
// folder, synchronized, renamed over the target, then the folder synchronized. User files get mode
// 0600 and a missing user folder is made with mode 0700; system files get mode 0644, folders 0755.
//
// Who calls it: container creation (through trustForMigration), orlctl, tests. Thread-safety: a
// loaded store is immutable and may be shared; the writing functions change files only and may
// race with other writers of the same folder (the last rename wins; no file is ever half
// written). setSystemDirectoryOverride is for tests and embedders and is not synchronized with
// concurrent loads.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orl {

class SignerTrustStore;
// How a loaded store is held: immutable and shared.
using SignerTrustStoreRef = std::shared_ptr<const SignerTrustStore>;

// Whose folder: the system's (for every user) or the user's own.
enum class TrustScope { System, User };

// One signer key or one ad-hoc pin, as read from one file.
struct ORL_EXPORT TrustEntry {
    // A signer key trusted for identifier patterns, or the pinned digest of ad-hoc code.
    enum class Kind { Signer, AdHoc };
    Kind kind = Kind::Signer; // which of the two
    // The Ed25519 public key (Signer) or the code digest (AdHoc).
    std::array<uint8_t, 32> value{};
    // Identifier patterns (Signer), or the one pinned identifier (AdHoc).
    std::vector<std::string> identifiers;
    TrustScope scope = TrustScope::User; // the folder it was read from
    std::string path;

    // What names the entry for `trust remove`: the key's fingerprint "SHA256:<hex>" for a signer,
    // "ad-hoc:<code digest hex>" for a pin.
    std::string fingerprint() const;
};

// A file (or folder) that was ignored, and why.
struct ORL_EXPORT RejectedTrustFile {
    TrustScope scope = TrustScope::User; // the folder it lies in
    std::string path;                    // the file or folder
    std::string reason;                  // why it was ignored
};

class ORL_EXPORT SignerTrustStore {
  public:
    // The first line of a trust file, the name ending of trust files, and their largest size.
    static constexpr const char *kFileHeader = "orl-trusted-signer-v1";
    static constexpr const char *kFileSuffix = ".trust";
    static constexpr size_t kMaxTrustFileSize = size_t{64} * 1024;
    // More files than this in one folder: the rest are ignored (with one log line).
    static constexpr size_t kMaxFilesPerFolder = 4096;

    // The system folder chosen when the library was configured.
    static std::string installedSystemDirectory();
    // The system folder in use: the override when one is set, else installedSystemDirectory().
    static std::string systemDirectory();
    // The user folder in use, from XDG_CONFIG_HOME or the home directory; empty when neither gives
    // an absolute path.
    static std::string userDirectory();
    // Replaces the system folder for this process (absent restores the installed one).
    static void setSystemDirectoryOverride(const std::optional<std::string> &directory);

    // Reads the system and the user folder. Never fails: what cannot be read is logged and
    // listed in rejectedFiles().
    static SignerTrustStoreRef loadDefault();
    // Reads the given folders; an empty path is skipped.
    static SignerTrustStoreRef load(const std::string &systemDirectory, const std::string &userDirectory);

    // Parses one file's text. Absent with the reason (and the line number, when a line is at
    // fault) in `*reason`; the entry's scope and path are left for the caller.
    static std::optional<TrustEntry> parse(std::string_view text, std::string *reason);
    // The file text of `entry` (what parse reads back to the same entry).
    static std::string format(const TrustEntry &entry);
    // Whether `pattern` is a signer pattern that parse accepts (`adHoc`: a plain identifier).
    static bool isValidPattern(std::string_view pattern, bool adHoc = false);
    // Whether `identifier` matches `pattern` (see the format above); an invalid pattern matches
    // nothing.
    static bool patternMatches(std::string_view pattern, std::string_view identifier);

    // What was read: the entries, and the files that were ignored with the reason.
    const std::vector<TrustEntry> &entries() const { return _entries; }
    const std::vector<RejectedTrustFile> &rejectedFiles() const { return _rejected; }
    // The first failed system call of the load (opening, examining, listing or reading a folder
    // or file), kCodeSigningErrorIO with the POSIX error underneath; null when every file could be
    // read or was ignored for what it is. What could not be read might have trusted a signer.
    const ErrorRef &readError() const { return _readError; }

    // Whether signer `key` may sign `identifier`; on true, `*entry` (when given) is the first
    // entry that allows it.
    bool isSignerTrusted(const SignerPublicKey &key, std::string_view identifier,
                         const TrustEntry **entry = nullptr) const;
    // Whether `identifier` is pinned to code digest `digest`.
    bool isAdHocPinned(const Digest256 &digest, std::string_view identifier,
                       const TrustEntry **entry = nullptr) const;

    // Whether creation may migrate the user's data into the container of `code`: its signer is
    // trusted for its identifier (CodeIdentity::signerTrust) and, for a bundle on disk, its
    // contents match its signature (a validated identity answers from its validation). The reason
    // says why not (or why), for a log line. `undecided` is set instead of an answer when the
    // code is not trusted by what could be read but readError() is set, or when the bundle's
    // files could not be read.
    SignerTrust trustForMigration(const CodeIdentity &code) const;

    // ---- Writing ----

    // Trusts `key` for `patterns` in `scope`'s folder: writes "<fingerprint hex>.trust",
    // replacing an earlier file of the same name (its patterns are replaced). Fails with
    // kCodeSigningErrorInvalidArgument for no pattern, an invalid or repeated one, or a folder
    // that cannot be located; kCodeSigningErrorKeyFileInsecure when the folder is insecure (it
    // would be ignored); kCodeSigningErrorIO with the POSIX error when writing fails (no file is
    // left half written, and an earlier file stays as it was). On success `*path` is the file.
    static bool addSigner(const SignerPublicKey &key, const std::vector<std::string> &patterns,
                          TrustScope scope, std::string *path = nullptr, ErrorRef *error = nullptr);
    // Pins `code` (an ad-hoc bundle whose contents match its signature) for its signing
    // identifier: writes "ad-hoc-<code digest hex>.trust". Fails as addSigner does, and with
    // kCodeSigningErrorInvalidArgument when the code is signed with a key or its identifier cannot
    // be written in the format, or with the validity error when its contents do not match.
    static bool addAdHocPin(const StaticCodeIdentity &code, TrustScope scope, std::string *path = nullptr,
                            ErrorRef *error = nullptr);
    // Removes every readable entry of `scope`'s folder whose fingerprint() is `fingerprint`.
    // Returns the number of files removed; 0 with kCodeSigningErrorInvalidArgument when none has
    // it, -1 with kCodeSigningErrorIO when a removal fails.
    static int remove(const std::string &fingerprint, TrustScope scope, ErrorRef *error = nullptr);
    // The folder of `scope` in use.
    static std::string directoryForScope(TrustScope scope);

  private:
    std::vector<TrustEntry> _entries;
    std::vector<RejectedTrustFile> _rejected;
    ErrorRef _readError;
};

// "system" or "user".
ORL_EXPORT const char *trustScopeName(TrustScope scope);

} // namespace orl
