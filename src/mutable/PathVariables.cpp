#include "mutable/PathVariables.h"

#include <orl/HostFileManager.h>
#include <orl/ORLMutableContainer.h>

#include "platform/ByHostIdentifier.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace orl {

const char *const kICUErrorDomain = "ICU";

namespace {

using Value = std::optional<std::string>;

Value home(const ORLMutableContainer &c, HostFileManager &, ErrorRef *) {
    return c.homeDirPath();
}
Value enterpriseVolume(const ORLMutableContainer &c, HostFileManager &, ErrorRef *) {
    return c.personaVolume();
}
Value temporary(const ORLMutableContainer &, HostFileManager &, ErrorRef *) {
    return temporaryDirectory();
}
Value container(const ORLMutableContainer &c, HostFileManager &, ErrorRef *) {
    return c.dataURL().path();
}
Value containerBackup(const ORLMutableContainer &c, HostFileManager &, ErrorRef *) {
    auto url = c.backupURL();
    if (!url) return std::nullopt;
    return url->path();
}
Value signingId(const ORLMutableContainer &c, HostFileManager &, ErrorRef *) {
    auto owner = c.ownerCode();
    if (!owner) return std::nullopt;
    return owner->signingIdentifier();
}
Value bundleId(const ORLMutableContainer &c, HostFileManager &, ErrorRef *) {
    auto owner = c.ownerCode();
    if (!owner) return std::nullopt;
    return owner->bundleIdentifier();
}
Value containerId(const ORLMutableContainer &c, HostFileManager &, ErrorRef *) {
    auto owner = c.ownerCode();
    if (!owner) return std::nullopt;
    return ORLContainer::containerIdentifierForAppSigningId(owner->signingIdentifier());
}
Value preferenceByHostId(const ORLMutableContainer &, HostFileManager &, ErrorRef *) {
    return byHostIdentifier();
}

// A standard directory of the user domain, from the evaluation's file manager.
template <unsigned Kind>
Value standardDirectory(const ORLMutableContainer &, HostFileManager &fm, ErrorRef *error) {
    auto url = fm.urlForDirectory(Kind, kUserDomainMask, std::nullopt, false, error);
    if (!url) return std::nullopt;
    return url->path();
}

struct Entry {
    const char *name;
    PathVariableTable::Resolver resolver;
};

constexpr Entry kVariables[] = {
    {"home", home},
    {"realhome", home},
    {"enterprisevolume", enterpriseVolume},
    {"temporary", temporary},
    {"container", container},
    {"containerbackup", containerBackup},
    {"signingid", signingId},
    {"bundleid", bundleId},
    {"containerid", containerId},
    {"preferencebyhostid", preferenceByHostId},
    {"application", standardDirectory<kApplicationDirectory>},
    {"demoapplication", standardDirectory<kDemoApplicationDirectory>},
    {"developerapplication", standardDirectory<kDeveloperApplicationDirectory>},
    {"adminapplication", standardDirectory<kAdminApplicationDirectory>},
    {"library", standardDirectory<kLibraryDirectory>},
    {"developer", standardDirectory<kDeveloperDirectory>},
    {"documentation", standardDirectory<kDocumentationDirectory>},
    {"document", standardDirectory<kDocumentDirectory>},
    {"documents", standardDirectory<kDocumentDirectory>},
    {"autosavedinformation", standardDirectory<kAutosavedInformationDirectory>},
    {"desktop", standardDirectory<kDesktopDirectory>},
    {"caches", standardDirectory<kCachesDirectory>},
    {"applicationsupport", standardDirectory<kApplicationSupportDirectory>},
    {"downloads", standardDirectory<kDownloadsDirectory>},
    {"inputmethods", standardDirectory<kInputMethodsDirectory>},
    {"movies", standardDirectory<kMoviesDirectory>},
    {"music", standardDirectory<kMusicDirectory>},
    {"pictures", standardDirectory<kPicturesDirectory>},
    {"sharedpublic", standardDirectory<kSharedPublicDirectory>},
    {"preferencepanes", standardDirectory<kPreferencePanesDirectory>},
    {"allapplications", standardDirectory<kAllApplicationsDirectory>},
    {"alllibraries", standardDirectory<kAllLibrariesDirectory>},
};

// UTF-8 text as an ICU text provider; its native indexes are byte offsets.
class Utf8Text {
  public:
    explicit Utf8Text(std::string_view text) {
        _text = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &_status);
    }
    ~Utf8Text() { utext_close(_text); }
    Utf8Text(const Utf8Text &) = delete;
    Utf8Text &operator=(const Utf8Text &) = delete;
    UText *get() const { return U_SUCCESS(_status) ? _text : nullptr; }

  private:
    UErrorCode _status = U_ZERO_ERROR;
    UText *_text = nullptr;
};

} // namespace

std::shared_ptr<const PathVariableTable> PathVariableTable::make() {
    auto table = std::make_shared<PathVariableTable>();
    for (const auto &entry : kVariables)
        table->_resolvers.emplace(entry.name, entry.resolver);
    return table;
}

PathVariableTable::Resolver PathVariableTable::find(const std::string &name) const {
    auto it = _resolvers.find(name);
    return it == _resolvers.end() ? nullptr : it->second;
}

std::vector<std::string> PathVariableTable::names() const {
    std::vector<std::string> out;
    out.reserve(_resolvers.size());
    for (const auto &[name, resolver] : _resolvers)
        out.push_back(name);
    return out;
}

struct VariableReferencePattern::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

VariableReferencePattern::VariableReferencePattern(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
VariableReferencePattern::~VariableReferencePattern() = default;

std::shared_ptr<const VariableReferencePattern> VariableReferencePattern::compile(ErrorRef *error) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto impl = std::make_unique<Impl>();
    impl->pattern.reset(
        icu::RegexPattern::compile(icu::UnicodeString(u"\\$\\{([^}]+)\\}"), 0, parseError, status));
    if (U_FAILURE(status) || !impl->pattern) {
        storeError(error, HostError::withDescription(
                              kICUErrorDomain, status,
                              fmt::format("cannot compile the variable pattern: {} at offset {}",
                                          u_errorName(status), parseError.offset)));
        return nullptr;
    }
    return std::shared_ptr<const VariableReferencePattern>(new VariableReferencePattern(std::move(impl)));
}

std::vector<VariableReferencePattern::Match> VariableReferencePattern::findAll(std::string_view text) const {
    std::vector<Match> out;
    if (text.find('$') == std::string_view::npos) return out;
    Utf8Text input(text);
    if (!input.get()) return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(_impl->pattern->matcher(status));
    if (U_FAILURE(status) || !matcher) return out;
    matcher->reset(input.get());
    while (matcher->find(status) && U_SUCCESS(status)) {
        int64_t begin = matcher->start64(status), end = matcher->end64(status);
        int64_t nameBegin = matcher->start64(1, status), nameEnd = matcher->end64(1, status);
        if (U_FAILURE(status)) break;
        out.push_back({static_cast<size_t>(begin), static_cast<size_t>(end - begin),
                       static_cast<size_t>(nameBegin), static_cast<size_t>(nameEnd - nameBegin)});
    }
    return out;
}

std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(text);
        for (char &c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace orl
