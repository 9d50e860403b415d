#include <orl/HomeDirectory.h>
#include <orl/SignerTrustStore.h>
#include <orl/SigningKey.h>

#include "codesign/CodeSigningError.h"
#include "codesign/Hex.h"
#include "codesign/Sodium.h"
#include "hostfs/AtomicWrite.h"
#include "hostfs/DescriptorIO.h"
#include "platform/LogFormat.h"
#include "platform/ScopedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ORL_SYSTEM_TRUST_DIR
#define ORL_SYSTEM_TRUST_DIR "/etc/orl-containers/trusted-signers.d"
#endif

namespace orl {

namespace {

constexpr const char *kTrustFolderName = "orl-containers/trusted-signers.d";
constexpr const char *kAdHocPrefix = "ad-hoc:";

// Guards systemOverride, which is shared by the whole process and may be set while another thread
// resolves the system folder.
std::mutex overrideMutex;
std::optional<std::string> systemOverride;

std::string toHex(const uint8_t *bytes, size_t length) {
    return hex::encode(bytes, length);
}

std::string toHex(const std::array<uint8_t, 32> &bytes) {
    return toHex(bytes.data(), bytes.size());
}

// 64 lower-case hex digits into 32 bytes.
bool parseHex32(std::string_view text, std::array<uint8_t, 32> *out) {
    if (text.size() != 64) return false;
    // hex::decode also takes upper case, so the digits are checked here first. That leaves a
    // single spelling for a given key or digest.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return hex::decode(text, out->data(), out->size());
}

// Text from disk or from a bundle, fit for one log line: control characters, quotes and
// backslashes escaped.
std::string printable(std::string_view text) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // Reading the bytes as unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would
    // be negative and count as control characters. Here they pass unchanged, while a newline
    // becomes the four characters \x0a.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string joinPath(const std::string &folder, const std::string &name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool isAbsolute(const char *path) {
    return path && path[0] == '/';
}

// Who may own a trust file or folder: the user (effective uid) or root, as ssh asks of its keys.
std::optional<std::string> insecurity(const struct stat &st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return fmt::format("it is owned by uid {}, not by the user or root",
                           static_cast<unsigned long>(st.st_uid));
    // 022 selects the write bits of group and others: 0644 and 0755 pass, while 0664 leaves 020
    // and is refused. Another account able to write here could add trusted keys.
    if ((st.st_mode & 022) != 0)
        return fmt::format("it may be written by group or others (mode {:04o})", st.st_mode & 07777);
    return std::nullopt;
}

// The log line gets the escaped path, the recorded rejection the raw one. Folders and files go
// into the same list.
void rejectFolder(std::vector<RejectedTrustFile> &rejected, TrustScope scope, const std::string &path,
                  const std::string &reason) {
    log::error("Ignoring trust folder {}: {}", printable(path), reason);
    rejected.push_back({scope, path, reason});
}

void rejectFile(std::vector<RejectedTrustFile> &rejected, TrustScope scope, const std::string &path,
                const std::string &reason) {
    log::error("Ignoring trust file {}: {}", printable(path), reason);
    rejected.push_back({scope, path, reason});
}

// The name must be longer than the suffix, so a file called just the suffix does not count.
// Refusing a leading dot skips hidden files, among them the temporary ones of writeAtomically.
bool isTrustFileName(const std::string &name) {
    const size_t suffix = std::strlen(SignerTrustStore::kFileSuffix);
    return name.size() > suffix && name.front() != '.' &&
           name.compare(name.size() - suffix, suffix, SignerTrustStore::kFileSuffix) == 0;
}

// Reads one file beneath `folder`; returns the reason when it is to be ignored.
std::optional<std::string> readTrustFile(int folder, const std::string &name, std::string *text) {
    ScopedDescriptor fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        if (err == ELOOP) return std::string("it is a symbolic link");
        return fmt::format("it cannot be opened: {}", std::strerror(err));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fmt::format("it cannot be examined: {}", std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
    if (auto why = insecurity(st)) return why;
    const size_t limit = SignerTrustStore::kMaxTrustFileSize;
    const std::string tooLarge = fmt::format("it is larger than {} bytes", limit);
    if (st.st_size > static_cast<off_t>(limit)) return tooLarge;
    std::string buffer;
    buffer.reserve(static_cast<size_t>(st.st_size) + 1);
    if (int err = readBounded(fd.get(), limit + 1, &buffer))
        return fmt::format("it cannot be read: {}", std::strerror(err));
    if (buffer.size() > limit) return tooLarge; // it grew after fstat
    *text = std::move(buffer);
    return std::nullopt;
}

void loadFolder(const std::string &path, TrustScope scope, std::vector<TrustEntry> &entries,
                std::vector<RejectedTrustFile> &rejected) {
    // userDirectory() answers an empty path when no home is known. That means nothing to load, not
    // a rejection.
    if (path.empty()) return;
    // The folder itself may be reached through a link (a ~/.config kept elsewhere); what it is
    // and who owns it is checked on what was opened.
    ScopedDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!folder.valid()) {
        int err = errno;
        if (err == ENOENT) return; // no folder: nothing trusted from it
        if (err == ENOTDIR)
            rejectFolder(rejected, scope, path, "it is not a directory");
        else
            rejectFolder(rejected, scope, path, fmt::format("it cannot be opened: {}", std::strerror(err)));
        return;
    }
    struct stat st;
    if (::fstat(folder.get(), &st) != 0) {
        rejectFolder(rejected, scope, path, fmt::format("it cannot be examined: {}", std::strerror(errno)));
        return;
    }
    if (auto why = insecurity(st)) {
        rejectFolder(rejected, scope, path, *why);
        return;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it. Listing a duplicate
    // keeps `folder` open for reading the files below.
    int listing = ::dup(folder.get());
    DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) ::close(listing);
        rejectFolder(rejected, scope, path, fmt::format("it cannot be listed: {}", std::strerror(errno)));
        return;
    }
    std::vector<std::string> names;
    size_t skipped = 0;
    while (struct dirent *entry = ::readdir(dir)) {
        // Copied at once, because the next readdir may overwrite the entry.
        std::string name = entry->d_name;
        if (!isTrustFileName(name)) continue;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir promises no order. Sorting makes the order of the entries, and the choice of files
    // dropped beyond the limit, the same for the same set of names.
    std::sort(names.begin(), names.end());
    if (names.size() > SignerTrustStore::kMaxFilesPerFolder) {
        skipped = names.size() - SignerTrustStore::kMaxFilesPerFolder;
        // The first files by name still count; the folder is listed as rejected just to report the
        // rest. With three files over the limit, `skipped` is 3.
        names.resize(SignerTrustStore::kMaxFilesPerFolder);
        rejectFolder(rejected, scope, path,
                     fmt::format("it holds more than {} trust files; the last {} by name are not read",
                                 SignerTrustStore::kMaxFilesPerFolder, skipped));
    }
    for (const auto &name : names) {
        const std::string filePath = joinPath(path, name);
        std::string text;
        if (auto why = readTrustFile(folder.get(), name, &text)) {
            rejectFile(rejected, scope, filePath, *why);
            continue;
        }
        std::string reason;
        auto entry = SignerTrustStore::parse(text, &reason);
        if (!entry) {
            rejectFile(rejected, scope, filePath, "it is malformed: " + reason);
            continue;
        }
        // parse() sees the text alone, so where the entry came from is added here. remove() later
        // takes the file name from this path.
        entry->scope = scope;
        entry->path = filePath;
        entries.push_back(std::move(*entry));
    }
}

// Creates the missing folders of `path` with `mode`, then opens it and checks it as loading
// would. Returns the folder's descriptor, or an invalid one after storing an error.
ScopedDescriptor openFolderForWriting(const std::string &path, mode_t mode, ErrorRef *error) {
    // A relative path would depend on the working directory, so it is refused along with an empty
    // one before any folder is made.
    if (path.empty() || path.front() != '/') {
        codeSigningError(
            error, kCodeSigningErrorInvalidArgument,
            "the trust folder cannot be located (no absolute XDG_CONFIG_HOME or home directory)");
        return {};
    }
    // Makes one folder per step from the top: "/a/b/c" gives "/a", "/a/b" and then the whole path,
    // once no further slash is found. The search starts at 1 to pass over the root slash.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        // EEXIST is the normal case for the upper folders, which keep their mode. It also comes
        // when a plain file is in the way; the next mkdir or the O_DIRECTORY open then fails.
        if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            // Saved at once, because formatting and logging may change errno.
            int err = errno;
            codeSigningError(error, kCodeSigningErrorIO,
                             fmt::format("cannot create trust folder {}: {}", prefix, std::strerror(err)),
                             prefix, err);
            return {};
        }
        if (slash == std::string::npos) break;
    }
    ScopedDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        int err = errno;
        codeSigningError(error, kCodeSigningErrorIO,
                         fmt::format("cannot open trust folder {}: {}", path, std::strerror(err)), path, err);
        return {};
    }
    struct stat st;
    if (::fstat(folder.get(), &st) != 0) {
        int err = errno;
        codeSigningError(error, kCodeSigningErrorIO,
                         fmt::format("cannot examine trust folder {}: {}", path, std::strerror(err)), path,
                         err);
        return {};
    }
    // The same test as in loadFolder, so that an entry is not reported as added in a folder whose
    // files would then be ignored.
    if (auto why = insecurity(st)) {
        codeSigningError(error, kCodeSigningErrorKeyFileInsecure,
                         fmt::format("trust folder {} would be ignored: {}", path, *why), path);
        return {};
    }
    return folder;
}

// Writes `text` to `name` in `folder` through a synchronized temporary file renamed over it.
bool writeAtomically(int folder, const std::string &folderPath, const std::string &name,
                     const std::string &text, mode_t mode, ErrorRef *error) {
    const AtomicWriteResult written = writeFileAtomicallyAt(folder, name, text.data(), text.size(), mode);
    if (written) return true;
    if (written.step == AtomicWriteStep::SyncFolder)
        return codeSigningError(
            error, kCodeSigningErrorIO,
            fmt::format("cannot synchronize trust folder {}: {}", folderPath, std::strerror(written.error)),
            folderPath, written.error);
    const char *what = written.step == AtomicWriteStep::Create   ? "create"
                       : written.step == AtomicWriteStep::Rename ? "replace"
                                                                 : "write";
    const std::string path = joinPath(folderPath, name);
    return codeSigningError(
        error, kCodeSigningErrorIO,
        fmt::format("cannot {} trust file {}: {}", what, path, std::strerror(written.error)), path,
        written.error);
}

// System entries have to be readable by processes of other users; a user's own stay private.
// Neither these modes nor the folder modes below hold a write bit that insecurity() refuses.
mode_t fileModeForScope(TrustScope scope) {
    return scope == TrustScope::System ? 0644 : 0600;
}
mode_t folderModeForScope(TrustScope scope) {
    return scope == TrustScope::System ? 0755 : 0700;
}

// The folder mode applies to folders created on the way, not to existing ones. `path` is set after
// success and left alone on failure.
bool writeEntry(const TrustEntry &entry, const std::string &name, TrustScope scope, std::string *path,
                ErrorRef *error) {
    const std::string folderPath = SignerTrustStore::directoryForScope(scope);
    ScopedDescriptor folder = openFolderForWriting(folderPath, folderModeForScope(scope), error);
    if (!folder.valid()) return false;
    if (!writeAtomically(folder.get(), folderPath, name, SignerTrustStore::format(entry),
                         fileModeForScope(scope), error))
        return false;
    if (path) *path = joinPath(folderPath, name);
    return true;
}

} // namespace

const char *trustScopeName(TrustScope scope) {
    return scope == TrustScope::System ? "system" : "user";
}

// The "ad-hoc:" prefix marks a pin's 64 hex digits, so the one string that remove() takes can name
// either kind of entry.
std::string TrustEntry::fingerprint() const {
    if (kind == Kind::Signer) return SigningKey::fingerprint(value);
    return kAdHocPrefix + toHex(value);
}

std::string SignerTrustStore::installedSystemDirectory() {
    return ORL_SYSTEM_TRUST_DIR;
}

// Returns a copy made under the lock, since another thread may change the override right after.
std::string SignerTrustStore::systemDirectory() {
    std::lock_guard lock(overrideMutex);
    return systemOverride.value_or(installedSystemDirectory());
}

// An absent value brings back the installed folder. Stores that are already loaded keep their
// entries.
void SignerTrustStore::setSystemDirectoryOverride(const std::optional<std::string> &directory) {
    std::lock_guard lock(overrideMutex);
    systemOverride = directory;
}

std::string SignerTrustStore::userDirectory() {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory specification
    // asks, and the home directory's .config is used.
    if (isAbsolute(config)) return joinPath(config, kTrustFolderName);
    const std::string home = userHomeDirectory();
    if (home.empty()) return {};
    return joinPath(joinPath(home, ".config"), kTrustFolderName);
}

std::string SignerTrustStore::directoryForScope(TrustScope scope) {
    return scope == TrustScope::System ? systemDirectory() : userDirectory();
}

SignerTrustStoreRef SignerTrustStore::loadDefault() {
    return load(systemDirectory(), userDirectory());
}

SignerTrustStoreRef SignerTrustStore::load(const std::string &systemDirectory,
                                           const std::string &userDirectory) {
    auto store = std::make_shared<SignerTrustStore>();
    // System entries come first. The queries stop at the first match, so when both scopes trust
    // the same code, `found` names the system entry.
    loadFolder(systemDirectory, TrustScope::System, store->_entries, store->_rejected);
    loadFolder(userDirectory, TrustScope::User, store->_entries, store->_rejected);
    return store;
}

bool SignerTrustStore::isValidPattern(std::string_view pattern, bool adHoc) {
    if (pattern.empty() || pattern.front() == ' ' || pattern.back() == ' ') return false;
    // A newline inside a pattern would end the "identifier" line that format() writes and begin a
    // line of its own, so control characters are refused.
    for (unsigned char c : pattern)
        if (c < 0x20 || c == 0x7F) return false;
    // A pattern holds at most one star, alone or after a final dot: "*" and "a.*" pass, while
    // ".*", "a*" and "*.a" fail. An ad-hoc pin takes no star, because it ties one digest to one
    // identifier.
    const size_t stars = static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '*'));
    if (stars == 0) return true;
    if (adHoc || stars != 1) return false;
    if (pattern == "*") return true;
    // "prefix.*" with a non-empty prefix.
    return pattern.size() > 2 && pattern.substr(pattern.size() - 2) == ".*";
}

bool SignerTrustStore::patternMatches(std::string_view pattern, std::string_view identifier) {
    // An invalid pattern matches nothing instead of being compared as plain text, and an empty
    // identifier is not matched even by "*".
    if (!isValidPattern(pattern) || identifier.empty()) return false;
    if (pattern == "*") return true;
    if (pattern.back() == '*') {
        std::string_view prefix = pattern.substr(0, pattern.size() - 1); // keeps the dot
        // "com.example.*" has the prefix "com.example.", so it matches "com.example.tool" but
        // neither "com.example" nor "com.examples.tool". The prefix by itself does not match
        // either: something must follow the dot.
        return identifier.size() > prefix.size() && identifier.substr(0, prefix.size()) == prefix;
    }
    return identifier == pattern;
}

// Kept whole: one pass over the lines, where each keyword's checks stand beside the state they
// check against (the value seen, the identifiers with their lines), and the checks after the last
// line read that same state.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::optional<TrustEntry> SignerTrustStore::parse(std::string_view text, std::string *reason) {
    auto fail = [&](size_t line, const std::string &why) -> std::optional<TrustEntry> {
        if (reason) *reason = line ? fmt::format("line {}: {}", line, why) : why;
        return std::nullopt;
    };
    if (text.empty()) return fail(0, "the file is empty");
    // Shows that the last line was not cut short, and lets the loop below rely on finding a
    // newline for each line, so `end` is always a real position.
    if (text.back() != '\n') return fail(0, "the last line does not end with a newline");
    if (text.find('\0') != std::string_view::npos) return fail(0, "the file holds a NUL byte");
    if (text.find('\r') != std::string_view::npos) return fail(0, "the file holds a carriage return");

    TrustEntry entry;
    bool haveValue = false;
    std::vector<std::pair<std::string, size_t>> identifiers; // pattern and its line
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (lineNumber == 1) {
            // The header must be the very first line, ahead of comments and blank lines, and match
            // exactly.
            if (line != kFileHeader) return fail(1, fmt::format("expected \"{}\"", kFileHeader));
            continue;
        }
        if (line.empty() || line.front() == '#') continue;
        // The first space alone separates. With two spaces the value begins with one, which fails
        // both the 64-digit test and isValidPattern.
        const size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return fail(lineNumber, "expected a keyword, one space and a value");
        const std::string_view keyword = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (keyword == "key" || keyword == "ad-hoc") {
            if (haveValue) return fail(lineNumber, "a second \"key\" or \"ad-hoc\" line");
            if (!parseHex32(value, &entry.value))
                return fail(lineNumber, fmt::format("\"{}\" needs 64 lower-case hex digits", keyword));
            entry.kind = keyword == "key" ? TrustEntry::Kind::Signer : TrustEntry::Kind::AdHoc;
            haveValue = true;
        } else if (keyword == "identifier") {
            // Compares the text alone: "*" and "com.example.*" may stand in one file although they
            // overlap.
            for (const auto &[earlier, earlierLine] : identifiers)
                if (earlier == value)
                    return fail(lineNumber, fmt::format("the identifier of line {} again", earlierLine));
            // Checked after the loop, because the rules depend on the kind of entry and an
            // "identifier" line may come before the "key" or "ad-hoc" line.
            identifiers.emplace_back(std::string(value), lineNumber);
        } else {
            return fail(lineNumber, fmt::format("unknown keyword \"{}\"", printable(keyword)));
        }
    }
    if (!haveValue) return fail(0, "no \"key\" or \"ad-hoc\" line");
    if (identifiers.empty()) return fail(0, "no \"identifier\" line");
    const bool adHoc = entry.kind == TrustEntry::Kind::AdHoc;
    // Index 1 is the first identifier too many, so the message points at its line.
    if (adHoc && identifiers.size() > 1)
        return fail(identifiers[1].second, "an ad-hoc pin names one identifier");
    for (const auto &[pattern, line] : identifiers) {
        if (!isValidPattern(pattern, adHoc))
            return fail(line, adHoc ? "not a plain identifier" : "not a valid identifier pattern");
        entry.identifiers.push_back(pattern);
    }
    return entry;
}

// Writes the form that parse() reads. It checks nothing itself, so the entry must be valid
// already; addSigner and addAdHocPin see to that before they write.
std::string SignerTrustStore::format(const TrustEntry &entry) {
    std::string text = std::string(kFileHeader) + "\n";
    text += entry.kind == TrustEntry::Kind::Signer ? "key " : "ad-hoc ";
    text += toHex(entry.value) + "\n";
    for (const auto &pattern : entry.identifiers)
        text += "identifier " + pattern + "\n";
    return text;
}

// An entry with the right key but no matching pattern does not end the search, since another file
// may trust the same key for other identifiers. `found` points into this store, so it must not
// outlive it, and it is untouched when the answer is false.
bool SignerTrustStore::isSignerTrusted(const SignerPublicKey &key, std::string_view identifier,
                                       const TrustEntry **found) const {
    for (const auto &entry : _entries) {
        if (entry.kind != TrustEntry::Kind::Signer || entry.value != key) continue;
        for (const auto &pattern : entry.identifiers) {
            if (patternMatches(pattern, identifier)) {
                if (found) *found = &entry;
                return true;
            }
        }
    }
    return false;
}

// Digest and identifier must both agree, and the identifier is compared literally, without
// patternMatches.
bool SignerTrustStore::isAdHocPinned(const Digest256 &digest, std::string_view identifier,
                                     const TrustEntry **found) const {
    for (const auto &entry : _entries) {
        if (entry.kind != TrustEntry::Kind::AdHoc || entry.value != digest) continue;
        if (entry.identifiers.size() == 1 && entry.identifiers.front() == identifier) {
            if (found) *found = &entry;
            return true;
        }
    }
    return false;
}

// Asks for trust first and validates the bundle just when that succeeds, so untrusted code is
// answered without the validation. Code that is not a StaticCodeIdentity gets the answer of
// signerTrust alone.
SignerTrust SignerTrustStore::trustForMigration(const CodeIdentity &code) const {
    SignerTrust trust = code.signerTrust(*this);
    if (!trust.trusted) return trust;
    if (auto *bundle = dynamic_cast<const StaticCodeIdentity *>(&code)) {
        ErrorRef error;
        if (!bundle->checkValidity(&error))
            return {false,
                    "the bundle does not validate: " +
                        (error ? error->localizedDescription().value_or("unknown error") : "unknown error")};
    }
    return trust;
}

bool SignerTrustStore::addSigner(const SignerPublicKey &key, const std::vector<std::string> &patterns,
                                 TrustScope scope, std::string *path, ErrorRef *error) {
    if (patterns.empty())
        return codeSigningError(error, kCodeSigningErrorInvalidArgument, "no identifier pattern");
    std::set<std::string> seen;
    for (const auto &pattern : patterns) {
        if (!isValidPattern(pattern))
            return codeSigningError(
                error, kCodeSigningErrorInvalidArgument,
                fmt::format("\"{}\" is not a valid identifier pattern", printable(pattern)));
        // parse() refuses a repeated identifier, so a file written with one could not be loaded
        // again.
        if (!seen.insert(pattern).second)
            return codeSigningError(
                error, kCodeSigningErrorInvalidArgument,
                fmt::format("the identifier pattern \"{}\" is given twice", printable(pattern)));
    }
    // The file's name is the key's fingerprint.
    if (!sodiumReady())
        return codeSigningError(error, kCodeSigningErrorCryptoUnavailable, sodiumUnavailableReason());
    TrustEntry entry;
    entry.kind = TrustEntry::Kind::Signer;
    entry.value = key;
    entry.identifiers = patterns;
    const std::string fingerprint = SigningKey::fingerprint(key);
    // Drops the seven characters of "SHA256:". The name depends on the key alone, so adding a key
    // again in the same scope replaces its file: the new patterns take the place of the old ones
    // and are not merged with them.
    const std::string name = fingerprint.substr(std::strlen("SHA256:")) + kFileSuffix;
    return writeEntry(entry, name, scope, path, error);
}

bool SignerTrustStore::addAdHocPin(const StaticCodeIdentity &code, TrustScope scope, std::string *path,
                                   ErrorRef *error) {
    const std::string where = code.location() ? code.location()->path() : std::string("the code");
    if (!code.isAdHoc())
        return codeSigningError(error, kCodeSigningErrorInvalidArgument,
                                fmt::format("{} is signed by {}, not ad hoc: trust its key instead", where,
                                            code.signerDescription()));
    const std::string identifier = code.signingIdentifier();
    // The second argument forbids a star, so an identifier such as "com.example.*" is refused
    // although it would be a valid pattern for a signer.
    if (!isValidPattern(identifier, true))
        return codeSigningError(
            error, kCodeSigningErrorInvalidArgument,
            fmt::format("the signing identifier \"{}\" cannot be pinned", printable(identifier)));
    // Comes before the digest is recorded, so a bundle that fails validation is not pinned.
    if (!code.checkValidity(error)) return false;
    TrustEntry entry;
    entry.kind = TrustEntry::Kind::AdHoc;
    entry.value = code.codeDigest();
    entry.identifiers = {identifier};
    // Named by the digest, so pinning the same code again in this scope rewrites the same file.
    return writeEntry(entry, "ad-hoc-" + toHex(entry.value) + kFileSuffix, scope, path, error);
}

int SignerTrustStore::remove(const std::string &fingerprint, TrustScope scope, ErrorRef *error) {
    // Entries are matched by fingerprint, which needs libsodium.
    if (!sodiumReady()) {
        codeSigningError(error, kCodeSigningErrorCryptoUnavailable, sodiumUnavailableReason());
        return -1;
    }
    const std::string folderPath = directoryForScope(scope);
    // load() skips an empty path, so the entries come from the wanted folder alone. Rejected files
    // are not among them and cannot be removed this way.
    auto store = scope == TrustScope::System ? load(folderPath, "") : load("", folderPath);
    ScopedDescriptor folder(
        folderPath.empty() ? -1 : ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int removed = 0;
    for (const auto &entry : store->entries()) {
        // Several files may hold the same key under different names, so the loop goes on after a
        // match.
        if (entry.fingerprint() != fingerprint) continue;
        const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
        if (!folder.valid() || ::unlinkat(folder.get(), name.c_str(), 0) != 0) {
            // Without an open folder no unlinkat ran and errno says nothing about it, so EBADF is
            // reported.
            int err = folder.valid() ? errno : EBADF;
            codeSigningError(error, kCodeSigningErrorIO,
                             fmt::format("cannot remove trust file {}: {}", entry.path, std::strerror(err)),
                             entry.path, err);
            // Files unlinked before this one stay removed, so -1 does not mean that nothing
            // changed.
            return -1;
        }
        ++removed;
    }
    if (removed == 0) {
        codeSigningError(
            error, kCodeSigningErrorInvalidArgument,
            fmt::format("no {} trust file names {}", trustScopeName(scope), printable(fingerprint)));
        // No match also stores an error, but the result 0 tells it apart from the -1 of a failed
        // call.
        return 0;
    }
    // At least one unlink succeeded by now, so the folder is open. Without the sync a crash could
    // bring a removed trust file back.
    if (::fsync(folder.get()) != 0) {
        int err = errno;
        codeSigningError(
            error, kCodeSigningErrorIO,
            fmt::format("cannot synchronize trust folder {}: {}", folderPath, std::strerror(err)), folderPath,
            err);
        return -1;
    }
    return removed;
}

} // namespace orl
