#include "mutable/PathVariables.h"

#include <orl/HomeDirectory.h>
#include <orl/HostFileManager.h>
#include <orl/ORLMutableContainer.h>

#include "platform/ByHostIdentifier.h"
#include "platform/IcuText.h"

#include <algorithm>

namespace orl {

namespace {

// An absent value returns false and leaves out unchanged; a value that is present but empty counts
// as success.
bool appendValue(std::string &out, const std::optional<std::string> &value) {
    if (!value) return false;
    out += *value;
    return true;
}

// Like the other resolvers, appends to out without clearing it. A false return with no error set
// means that the container has no such value. Serves both "home" and "realhome".
bool home(const ORLMutableContainer &c, HostFileManager &, std::string &out, ErrorRef *) {
    return appendValue(out, c.homeDirPath());
}
bool enterpriseVolume(const ORLMutableContainer &c, HostFileManager &, std::string &out, ErrorRef *) {
    return appendValue(out, c.personaVolume());
}
bool temporary(const ORLMutableContainer &, HostFileManager &, std::string &out, ErrorRef *) {
    out += temporaryDirectory();
    return true;
}
bool container(const ORLMutableContainer &c, HostFileManager &, std::string &out, ErrorRef *) {
    out += c.dataURL().path();
    return true;
}
bool containerBackup(const ORLMutableContainer &c, HostFileManager &, std::string &out, ErrorRef *) {
    auto url = c.backupURL();
    if (!url) return false;
    out += url->path();
    return true;
}
bool signingId(const ORLMutableContainer &c, HostFileManager &, std::string &out, ErrorRef *) {
    auto owner = c.ownerCode();
    if (!owner) return false;
    out += owner->signingIdentifier();
    return true;
}
// Fails in two cases: the container has no owner, or the owner has no bundle identifier.
bool bundleId(const ORLMutableContainer &c, HostFileManager &, std::string &out, ErrorRef *) {
    auto owner = c.ownerCode();
    return owner && appendValue(out, owner->bundleIdentifier());
}
bool containerId(const ORLMutableContainer &c, HostFileManager &, std::string &out, ErrorRef *) {
    auto owner = c.ownerCode();
    if (!owner) return false;
    out += ORLContainer::containerIdentifierForAppSigningId(owner->signingIdentifier());
    return true;
}
bool preferenceByHostId(const ORLMutableContainer &, HostFileManager &, std::string &out, ErrorRef *) {
    return appendValue(out, byHostIdentifier());
}

// A standard directory of the user domain, from the evaluation's file manager.
template <unsigned Kind>
bool standardDirectory(const ORLMutableContainer &, HostFileManager &fm, std::string &out, ErrorRef *error) {
    // The directory kind is a template argument so that each kind becomes a plain function with
    // the Resolver signature, which a constexpr table can hold. Unlike the resolvers above, it
    // hands the error slot on.
    return fm.appendUserDirectoryPath(Kind, out, error);
}

struct Entry {
    std::string_view name;
    PathVariableTable::Resolver resolver;
};

// Sorted by name.
constexpr Entry kVariables[] = {
    {"adminapplication", standardDirectory<kAdminApplicationDirectory>},
    {"allapplications", standardDirectory<kAllApplicationsDirectory>},
    {"alllibraries", standardDirectory<kAllLibrariesDirectory>},
    {"application", standardDirectory<kApplicationDirectory>},
    {"applicationsupport", standardDirectory<kApplicationSupportDirectory>},
    {"autosavedinformation", standardDirectory<kAutosavedInformationDirectory>},
    {"bundleid", bundleId},
    {"caches", standardDirectory<kCachesDirectory>},
    {"container", container},
    {"containerbackup", containerBackup},
    {"containerid", containerId},
    {"demoapplication", standardDirectory<kDemoApplicationDirectory>},
    {"desktop", standardDirectory<kDesktopDirectory>},
    {"developer", standardDirectory<kDeveloperDirectory>},
    {"developerapplication", standardDirectory<kDeveloperApplicationDirectory>},
    {"document", standardDirectory<kDocumentDirectory>},
    {"documentation", standardDirectory<kDocumentationDirectory>},
    {"documents", standardDirectory<kDocumentDirectory>},
    {"downloads", standardDirectory<kDownloadsDirectory>},
    {"enterprisevolume", enterpriseVolume},
    {"home", home},
    {"inputmethods", standardDirectory<kInputMethodsDirectory>},
    {"library", standardDirectory<kLibraryDirectory>},
    {"movies", standardDirectory<kMoviesDirectory>},
    {"music", standardDirectory<kMusicDirectory>},
    {"pictures", standardDirectory<kPicturesDirectory>},
    {"preferencebyhostid", preferenceByHostId},
    {"preferencepanes", standardDirectory<kPreferencePanesDirectory>},
    {"realhome", home},
    {"sharedpublic", standardDirectory<kSharedPublicDirectory>},
    {"signingid", signingId},
    {"temporary", temporary},
};
// Adding or removing a variable means changing this number too.
static_assert(std::size(kVariables) == 32);
// Equal neighbours would pass this test, and find would then return only the first of them. The
// order shows in names(); find does not depend on it.
static_assert(std::is_sorted(std::begin(kVariables), std::end(kVariables),
                             [](const Entry &a, const Entry &b) { return a.name < b.name; }));

} // namespace

const PathVariableTable &PathVariableTable::shared() {
    // Built on the first call; the language guarantees a single initialization even when several
    // threads arrive together.
    static const PathVariableTable table;
    return table;
}

// Returns null for an unknown name. Looking up "home" compares bytes with one entry only, as no
// other name has four characters.
PathVariableTable::Resolver PathVariableTable::find(std::string_view name) const {
    // Few names share a length, so comparing lengths first leaves about one comparison of bytes.
    for (const auto &entry : kVariables)
        if (entry.name.size() == name.size() && entry.name == name) return entry.resolver;
    return nullptr;
}

std::vector<std::string> PathVariableTable::names() const {
    std::vector<std::string> out;
    out.reserve(std::size(kVariables));
    for (const auto &entry : kVariables)
        out.emplace_back(entry.name);
    return out;
}

// Each call continues where the last one stopped and leaves out untouched when it returns false.
bool VariableReferenceScanner::next(VariableReference &out) {
    for (;;) {
        const size_t dollar = _text.find('$', _position);
        // A "$" as the last character cannot start a reference, so it ends the scan.
        if (dollar == std::string_view::npos || dollar + 1 >= _text.size()) break;
        if (_text[dollar + 1] != '{') {
            // Steps over one character only, since the next may itself be the "$" of a reference:
            // in "a$${x}" the "$" at 1 is passed over and the one at 2 starts the match.
            _position = dollar + 1;
            continue;
        }
        const size_t nameBegin = dollar + 2;
        // The first "}" at or after nameBegin; a search made for an earlier start still answers
        // while it found nothing or found a "}" at or after nameBegin.
        if (!_closeKnown || nameBegin < _closeFrom ||
            (_close != std::string_view::npos && _close < nameBegin)) {
            _close = _text.find('}', nameBegin);
            _closeFrom = nameBegin;
            _closeKnown = true;
        }
        // No "}" after this "${" means none after any later one either.
        if (_close == std::string_view::npos) break;
        if (_close == nameBegin) {
            // "${}" is no reference; a reference may still start at the "{"'s successor.
            _position = dollar + 1;
            continue;
        }
        // Offsets into the scanned text: start and length of the whole reference, then of the
        // name. "x${home}/y" gives 1, 7, 3, 4, and the scan resumes at 8. The name is whatever
        // precedes the first "}", so "${a${b}" yields the single name "a${b".
        out = {dollar, _close + 1 - dollar, nameBegin, _close - nameBegin};
        _position = _close + 1;
        return true;
    }
    // Parks the scanner at the end, so further calls return false as well.
    _position = _text.size();
    return false;
}

void appendLowercased(std::string &out, std::string_view text) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // pass for ASCII.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text)
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return;
    }
    std::u16string unicode;
    // The steps run in order and stop at the first failure. The loop below then appends the whole
    // text, which relies on a failed appendUTF8 having added nothing to out.
    if (icutext::fromUTF8(text, unicode, true) && icutext::toLowerRoot(unicode) &&
        icutext::appendUTF8(unicode, out))
        return;
    // Without ICU only the ASCII letters are lower-cased.
    for (char c : text)
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace orl
