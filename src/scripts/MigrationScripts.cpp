// The scripts that migrate an application's data into its new container: from its migration
// manifest, from its preference files and from its autosaved documents.
#include "scripts/MigrationScripts.h"
#include "scripts/MigrationStream.h"

#include <orl/Bookmark.h>
#include <orl/ORLBundleIdPassesSanityCheck.h>
#include <orl/ORLContainerErrors.h>
#include <orl/Path.h>

#include "hostfs/DescriptorIO.h"
#include "platform/ScopedDescriptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

// A null error counts as "not a missing file". The domain is tested together with the code because
// the same number means different things in different domains: 4 counts here only in the host
// domain, and ENOENT only in the POSIX one.
bool isFileNotFound(const ErrorRef &error) {
    return error &&
           ((error->domain() == kPOSIXErrorDomain && error->code() == ENOENT) ||
            (error->domain() == kHostErrorDomain &&
             (error->code() == kHostErrorFileNoSuchFile || error->code() == kHostErrorFileReadNoSuchFile)));
}

namespace {

// The quoted parts are what the code uses: quotedPatterns cuts them out by position, and
// PreferenceFilePattern::matches carries out the OR and AND NOT itself. Adding, removing or
// reordering a quoted part here means changing both.
constexpr const char *kPreferencesPattern =
    "SELF LIKE[c] '${BundleId}.plist' OR (SELF LIKE[c] '${BundleId}.*.plist' AND NOT SELF LIKE[c] "
    "'*.VqSharedFileList.plist')";

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    // The search resumes behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again. `from` must not be empty: it would match at every position and the loop
    // would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The three quoted patterns of kPreferencesPattern, in order, after the replacement.
std::vector<std::string> quotedPatterns(const std::string &bundleId) {
    // For "com.example.app" the result is "com.example.app.plist", "com.example.app.*.plist" and
    // "*.VqSharedFileList.plist". A quote inside the identifier would shift the pairs, so the
    // identifier has to be checked before it gets here.
    const std::string text = replaceAll(kPreferencesPattern, "${BundleId}", bundleId);
    std::vector<std::string> out;
    for (size_t open = text.find('\''); open != std::string::npos; open = text.find('\'', open)) {
        const size_t close = text.find('\'', open + 1);
        if (close == std::string::npos) break;
        out.push_back(text.substr(open + 1, close - open - 1));
        // Stepping past the closing quote keeps it from being taken as the opening quote of the
        // next pattern.
        open = close + 1;
    }
    // Exactly three elements, so that the PreferenceFilePattern constructor can index 0 to 2
    // whatever was found.
    out.resize(3);
    return out;
}

// Every failure to read the file except its absence goes through here and gets the host domain's
// "read unknown" code. That keeps it distinct from a missing file, which
// scriptToMigrateAutosaveDocuments treats as success.
ErrorRef autosaveError(const std::string &description, const std::string &path,
                       ErrorRef underlying = nullptr) {
    UserInfo info;
    info[kLocalizedDescriptionKey] = description;
    info[kFilePathErrorKey] = path;
    if (underlying) info[kUnderlyingErrorKey] = std::move(underlying);
    return HostError::make(kHostErrorDomain, kHostErrorFileReadUnknown, std::move(info));
}

// Reads the autosave information file as a regular file (no link, no FIFO), at most
// kMaxAutosaveInformationSize bytes. A missing file is POSIX ENOENT.
std::optional<PlistData> readAutosaveInformation(const std::string &path, ErrorRef *error) {
    // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP. O_NONBLOCK keeps the
    // open from waiting for a writer when the path is a FIFO; such a file opens and is then turned
    // down by the S_ISREG test.
    ScopedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved at once, since building the error strings below may change errno.
        const int err = errno;
        if (err == ENOENT)
            storeError(error, HostError::posix(err, "open", path));
        else
            storeError(error, autosaveError(err == ELOOP ? "autosave information file is a symbolic link"
                                                         : "autosave information file cannot be opened",
                                            path, HostError::posix(err, "open", path)));
        return std::nullopt;
    }
    // The checks go through the open descriptor, not the path, so they describe the very file that
    // is read afterwards even if the path is replaced meanwhile.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        storeError(error, autosaveError("autosave information file cannot be read", path,
                                        HostError::posix(errno, "fstat", path)));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        storeError(error, autosaveError("autosave information file is not a regular file", path));
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxAutosaveInformationSize) {
        storeError(error, autosaveError("autosave information file is too large", path));
        return std::nullopt;
    }
    PlistData data;
    data.reserve(static_cast<size_t>(st.st_size) + 1);
    // The limit is one byte above the maximum on purpose. A file that grew after fstat then yields
    // more than kMaxAutosaveInformationSize bytes and is refused below, instead of being cut off
    // silently at the maximum and parsed as if complete.
    if (int err = readBounded(fd.get(), kMaxAutosaveInformationSize + 1, &data)) {
        storeError(error, autosaveError("autosave information file cannot be read", path,
                                        HostError::posix(err, "read", path)));
        return std::nullopt;
    }
    if (data.size() > kMaxAutosaveInformationSize) {
        storeError(error, autosaveError("autosave information file is too large", path));
        return std::nullopt;
    }
    return data;
}

// The resolved documents of the autosave information file at `path`.
// A document that moved is looked for within `home`.
std::optional<std::vector<std::string>> autosavedDocuments(const std::string &path, const std::string &home,
                                                           ErrorRef *error) {
    // An error from here is already in the caller's slot, with a missing file still recognisable
    // as POSIX ENOENT.
    auto data = readAutosaveInformation(path, error);
    if (!data) return std::nullopt;
    ErrorRef parseError;
    auto value = PropertyList::fromData(*data, &parseError);
    if (!value) {
        storeError(error, parseError);
        return std::nullopt;
    }
    const PlistArray *entries = value->asArray();
    if (!entries) {
        storeError(error, autosaveError(fmt::format("expected array, got {}", value->typeName()), path));
        return std::nullopt;
    }
    std::vector<std::string> documents;
    // One entry that is not a dictionary fails the whole file, and the documents found so far are
    // dropped.
    for (const PlistValue &entry : *entries) {
        const PlistDictionary *dict = entry.asDictionary();
        if (!dict) {
            storeError(error,
                       autosaveError(fmt::format("expected dictionary, got {}", entry.typeName()), path));
            return std::nullopt;
        }
        const PlistValue *bookmark = dict->find("autosavedContentsBookmark");
        // Unlike a malformed entry, a dictionary without bookmark data is merely skipped: it names
        // no document to move.
        if (!bookmark || !bookmark->asData()) continue;
        // Resolution may neither ask the user nor mount a volume. A bookmark that does not resolve
        // under these limits is left out without an error, so the result can be shorter than the
        // array in the file.
        auto url = Bookmark::resolveBookmarkDataInHome(
            *bookmark->asData(), BookmarkResolutionWithoutUI | BookmarkResolutionWithoutMounting, home);
        if (url) documents.push_back(url->path());
    }
    return documents;
}

} // namespace

// Callers return this result directly as their own failure, or ignore it and return null.
bool manifestError(ErrorRef *error, const std::string &detail) {
    return containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorInvalidMigrationManifest,
                             "failed to parse migration manifest: " + detail);
}

namespace {

// Whole components are compared, so "a/../b" is caught while a name such as "a..b" passes.
bool hasParentComponent(const std::string &specification) {
    for (const std::string &component : path::components(specification))
        if (component == "..") return true;
    return false;
}

// Text from the manifest for a message: control characters escaped.
std::string shown(const std::string &text) {
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // count as control characters. UTF-8 text therefore passes unchanged, while a newline becomes
    // "\x0a".
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// "${" is refused because the name is pasted into a specification, where it would be read as the
// start of a reference instead of as part of a folder name.
bool isOneFolderName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("${") == std::string::npos;
}

} // namespace

bool manifestSourceOutsideHomeError(ErrorRef *error, const ManifestSource &source, const std::string &path) {
    return manifestError(error, fmt::format("{} (\"{}\") lies outside the home directory: {}", source.entry,
                                            shown(source.specification), shown(path)));
}

bool enumerateMigrationPathsUsingBlock(
    const PlistValue *value, ErrorRef *error,
    const std::function<void(const std::string &, const std::string &)> &block) {
    if (!value) return true;
    const PlistArray *items = value->asArray();
    if (!items)
        return manifestError(error, fmt::format("expected array of paths, got {}", value->typeName()));
    for (const PlistValue &item : *items) {
        if (const std::string *s = item.asString()) {
            // A single string stands for both sides: the same specification is used as source and
            // destination.
            block(*s, *s);
        } else if (const PlistArray *pair = item.asArray()) {
            // The size is tested before elements 0 and 1 are touched; a pair with one or three
            // members is an error, never padded or cut.
            if (pair->size() != 2)
                return manifestError(error,
                                     fmt::format("expected array with 2 elements, got {}", pair->size()));
            const std::string *a = (*pair)[0].asString();
            const std::string *b = (*pair)[1].asString();
            if (!a || !b)
                return manifestError(error,
                                     fmt::format("expected 2 strings with path specifications, got {} and {}",
                                                 (*pair)[0].typeName(), (*pair)[1].typeName()));
            block(*a, *b);
        } else {
            return manifestError(error,
                                 fmt::format("expected string or array of strings, got {}", item.typeName()));
        }
    }
    return true;
}

// Builds the actions in a fixed order, whatever the order in the manifest: "Move" items, then
// "Symlink" items, then three actions for each "MigrateScriptsForApplication" name. A failure
// gives null, but `sources` may by then hold the entries walked so far, so callers should use it
// only with a non-null result.
ORLContainerUpgradeScriptRef scriptWithMigrationManifest(const PlistValue &manifest, ErrorRef *error,
                                                         std::vector<ManifestSource> *sources) {
    const PlistDictionary *dict = manifest.asDictionary();
    if (!dict) {
        manifestError(error, fmt::format("expected dictionary, got {}", manifest.typeName()));
        return nullptr;
    }
    std::vector<ORLContainerActionRef> actions;
    // The first specification that fails the checks below, and its entry.
    std::optional<std::string> refused;
    // `make` turns one pair of specifications into an action. An absent key passes a null value,
    // which the walk accepts as nothing to do.
    auto walk = [&](const char *key, auto make) {
        size_t item = 0;
        return enumerateMigrationPathsUsingBlock(
            dict->find(key), error, [&](const std::string &a, const std::string &b) {
                // Items are counted from 1 for messages, so the second member of "Move" is
                // reported as "Move" item 2.
                ++item;
                const std::string entry = fmt::format("\"{}\" item {}", key, item);
                // Both sides are checked, and only the first refusal is kept. The walk goes on
                // regardless, because its callback has no way to stop it.
                for (const std::string *spec : {&a, &b})
                    if (!refused && hasParentComponent(*spec))
                        refused = fmt::format("{} (\"{}\") has a \"..\" component", entry, shown(*spec));
                if (sources) sources->push_back({a, entry});
                actions.push_back(make(a, b));
            });
    };
    if (!walk("Move", [](const std::string &a, const std::string &b) {
            return ORLContainerAction::actionMoveFrom(a, b);
        }))
        return nullptr;
    if (!walk("Symlink", [](const std::string &a, const std::string &b) {
            return ORLContainerAction::actionSymlinkTo(a, b);
        }))
        return nullptr;
    // Reported only after both walks, so a shape error takes precedence: a ".." in "Move" item 1
    // together with a "Symlink" value that is no array yields the array error.
    if (refused) {
        manifestError(error, *refused);
        return nullptr;
    }

    if (const PlistValue *scripts = dict->find("MigrateScriptsForApplication")) {
        // Lets a lone string go through the same loop as an array. It is declared outside the
        // branch because `names` points to it until the loop ends.
        PlistArray single;
        const PlistArray *names = scripts->asArray();
        if (scripts->asString()) {
            single.push_back(*scripts);
            names = &single;
        }
        if (!names) {
            manifestError(error, fmt::format("expected array of strings, got {}", scripts->typeName()));
            return nullptr;
        }
        // The destination is the same for every name: the scripts of several applications end up
        // together in the one folder of this container.
        const std::string q = "${RealHome}/Library/Application Scripts/${ContainerId}";
        size_t item = 0;
        for (const PlistValue &name : *names) {
            ++item;
            const std::string *n = name.asString();
            if (!n) {
                manifestError(error, fmt::format("expected string, got {}", name.typeName()));
                return nullptr;
            }
            // The name becomes one component of a folder in the user's home: "" or "." would
            // name every application's scripts folder, ".." or a "/" another folder altogether.
            if (!isOneFolderName(*n)) {
                manifestError(error,
                              fmt::format("\"MigrateScriptsForApplication\" item {} (\"{}\") is not one "
                                          "folder name",
                                          item, shown(*n)));
                return nullptr;
            }
            const std::string p = path::appendingComponent("${RealHome}/Library/Scripts/Applications/", *n);
            // The order of the three matters. The contents leave `p` before `p` is unlinked, and
            // `p` is unlinked before the symlink action that puts a link to `q` in its place, so
            // scripts are still found under the old path.
            actions.push_back(ORLContainerAction::actionMoveContentsOf(p, q));
            actions.push_back(ORLContainerAction::actionUnlink(p));
            actions.push_back(ORLContainerAction::actionSymlinkTo(q, p));
        }
    }

    // Reached by a dictionary with none of the three keys, and also by one whose arrays are all
    // empty.
    if (actions.empty()) {
        manifestError(error, "no valid actions in file");
        return nullptr;
    }
    return ORLContainerUpgradeScript::scriptWithActions(actions);
}

// The indices follow the order of the quoted parts in kPreferencesPattern.
PreferenceFilePattern::PreferenceFilePattern(const std::string &bundleId)
    : _plain(quotedPatterns(bundleId)[0]), _dotted(quotedPatterns(bundleId)[1]),
      _sharedFileList(quotedPatterns(bundleId)[2]) {}

bool PreferenceFilePattern::matches(std::string_view name) const {
    // The exclusion applies to the dotted form only. For "com.example.app",
    // "com.example.app.helper.plist" is taken and "com.example.app.VqSharedFileList.plist" is not;
    // but for an identifier that itself ends in ".VqSharedFileList", its own "<id>.plist" is still
    // taken through the plain pattern.
    return _plain.matches(name) || (_dotted.matches(name) && !_sharedFileList.matches(name));
}

std::optional<std::vector<ORLContainerActionRef>>
actionsToMoveFilesMatchingPredicate(const std::string &home, const std::string &relativeDirectory,
                                    const PreferenceFilePattern &pattern, HostFileManager &fileManager,
                                    ErrorRef *error) {
    // The same listing and order as a creation's migration, which makes the actions one at a time.
    MigrationStream stream;
    if (!stream.appendMatchingNames(home, relativeDirectory, pattern, fileManager, error))
        return std::nullopt;
    // With no matching names the stream still gives a script, an empty one, so the caller gets an
    // empty vector and not an absent value.
    return stream.script()->actions();
}

} // namespace orl

using namespace orl;

ORLContainerUpgradeScriptRef
ORLContainerUpgradeScript::scriptWithContentsOfMigrationManifestAtURL(const URL &url, ErrorRef *error) {
    // An unreadable or unparsable file leaves the property list's own error; only a wrong content
    // gives the manifest error.
    auto value = PropertyList::fromFile(url.path(), error);
    if (!value) return nullptr;
    return scriptWithMigrationManifest(*value, error);
}

// No matching files is a success with an empty script; null means that the identifier was refused
// or a folder could not be listed.
ORLContainerUpgradeScriptRef
ORLContainerUpgradeScript::scriptToMigratePreferences(const std::string &homeDirectory,
                                                      const std::string &bundleId, ErrorRef *error) {
    MigrationStream stream;
    if (!stream.appendPreferenceFiles(homeDirectory, bundleId, error)) return nullptr;
    return stream.script();
}

ORLContainerUpgradeScriptRef
ORLContainerUpgradeScript::scriptToMigrateAutosaveDocuments(const std::string &homeDirectory,
                                                            const std::string &bundleId, ErrorRef *error) {
    // The identifier becomes part of a path in the user's home: one with a slash or ".." would
    // name another of the user's files, which would then be moved into the container.
    if (!ORLBundleIdPassesSanityCheck(bundleId, error)) return nullptr;
    // Relative to the home directory: the move action takes this form, while reading the file
    // needs the full path `f`.
    const std::string s = fmt::format("Library/Autosave Information/{}.plist", bundleId);
    const std::string f = path::appendingComponent(homeDirectory, s);
    // A separate slot, so that a missing file, which is a success here, leaves nothing in the
    // caller's `error`.
    ErrorRef local;
    auto documents = autosavedDocuments(f, homeDirectory, &local);
    if (!documents) {
        const int64_t code = local ? local->code() : 0;
        // No autosave information means nothing to migrate. The missing file arrives from
        // readAutosaveInformation as ENOENT, which is 2.
        if (code == 4 || code == 260 || code == 2) return scriptWithActions({});
        storeError(error, local);
        return nullptr;
    }
    // The bundle identifier passed the check above; the documents' paths are names found on disk.
    std::vector<ORLContainerActionRef> actions{ORLContainerAction::actionMoveLiteralPath(s)};
    for (const std::string &p : *documents)
        actions.push_back(ORLContainerAction::actionMoveLiteralPath(p));
    return scriptWithActions(actions);
}
