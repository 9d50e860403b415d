// The shared pieces of orlctl's commands (see Command.h).
#include "Command.h"

#include <orl/HostFileManager.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerActionBackupExclude.h>
#include <orl/ORLContainerActionCopy.h>
#include <orl/ORLContainerActionCopyContents.h>
#include <orl/ORLContainerActionMkdir.h>
#include <orl/ORLContainerActionMove.h>
#include <orl/ORLContainerActionMoveContents.h>
#include <orl/ORLContainerActionStopBackupExclude.h>
#include <orl/ORLContainerActionSymlink.h>
#include <orl/ORLContainerActionUnlink.h>
#include <orl/ORLContainerActionUnsharePreferenceDomain.h>
#include <orl/ORLContainerErrors.h>
#include <orl/URL.h>
#include <orl/UTF8.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace orlctl {

// The list is a local static, so it is built on the first call. Registration objects in other
// source files run during static initialization in an unspecified order, and each can add to the
// list whichever comes first.
std::vector<RegisteredCommand> &registrars() {
    static std::vector<RegisteredCommand> list;
    return list;
}

Registration::Registration(const char *word, Registrar registrar) {
    // Only the pointer to the word is stored, so the word must outlive the list, as a string
    // literal does.
    registrars().push_back({word, std::move(registrar)});
}

CLI::App &commandGroup(CLI::App &app, const std::string &name, const std::string &description) {
    auto existing = app.get_subcommands([&](CLI::App *sub) { return sub->get_name() == name; });
    // When the group exists already, the description given in this call is ignored and the first
    // caller's stands.
    if (!existing.empty()) return *existing.front();
    CLI::App *group = app.add_subcommand(name, description);
    group->require_subcommand(1);
    return *group;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Characters that are valid but do not show, or break or reorder a line.
bool isInvisible(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

// Writes the lowest `digits` hex digits, highest first, and drops any bits above them. The value
// 0x0A with two digits gives "0a": shift 4 yields 0, then shift 0 yields a.
void appendHex(std::string &out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(value >> shift) & 15];
}

// A string's contents in JSON, between its quotes.
void appendJSONString(std::string &out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t length = orl::utf8::decode(text, i, &c);
        if (length == 0) {
            out += "\\udc";
            appendHex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F || isInvisible(c)) {
                out += "\\u";
                appendHex(out, c, 4);
            } else {
                out.append(text.substr(i, length));
            }
        }
        i += length;
    }
    out += '"';
}

// Walks the value recursively and works for both JSON types: nlohmann::json yields its keys
// sorted, ordered_json in the order of insertion. Keys and string values both go through
// appendJSONString, so the library's own dump, which by default throws on invalid UTF-8, never
// sees them.
template <class Json> void appendJSON(std::string &out, const Json &value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            appendJSONString(out, it.key());
            out += ':';
            appendJSON(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto &element : value) {
            if (!first) out += ',';
            first = false;
            appendJSON(out, element);
        }
        out += ']';
    } else if (value.is_string()) {
        appendJSONString(out, value.template get_ref<const std::string &>());
    } else {
        out += value.dump(); // numbers, booleans and null
    }
}

// Copies of the global options for reportError, which takes no Context. Until the setters run,
// errors are printed as a single text line on stderr without report or JSON object.
bool gJSONErrors = false;
bool gVerboseErrors = false;

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> out;
    size_t begin = 0;
    // The test is <= so that the piece after the last newline counts even when empty: "a\n" gives
    // "a" and "", and an empty text gives one empty line. On the last piece begin becomes size +
    // 1, which ends the loop.
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

} // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t length = orl::utf8::decode(text, i, &c);
        // Whatever enters this branch is one byte long, either an undecodable byte or an ASCII
        // control, so advancing by one is right for both.
        if (length == 0 || c < 0x20 || c == 0x7F) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (length != 0 && byte == '\n')
                out += "\\n";
            else if (length != 0 && byte == '\t')
                out += "\\t";
            else if (length != 0 && byte == '\r')
                out += "\\r";
            else
                out += "\\x", appendHex(out, byte, 2);
            ++i;
            continue;
        }
        // Doubling the backslash keeps results distinct: a real newline prints as \n, while a
        // backslash followed by the letter n prints as \\n.
        if (c == '\\') {
            out += "\\\\";
        } else if (isInvisible(c)) {
            out += "\\u";
            appendHex(out, c, 4);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string oneLine(const std::string &text) {
    return quote(text);
}

void printLine(std::string_view text) {
    std::printf("%s\n", quote(text).c_str());
}

// Six is a minimum width filled with zeros: a directory's 040700 keeps its leading zero, and a
// regular file's 100644 fills the width by itself.
std::string modeText(unsigned mode) {
    char text[32];
    std::snprintf(text, sizeof text, "%06o", mode);
    return text;
}

std::string jsonText(const nlohmann::json &value) {
    std::string out;
    appendJSON(out, value);
    return out;
}

std::string jsonText(const nlohmann::ordered_json &value) {
    std::string out;
    appendJSON(out, value);
    return out;
}

void printJSON(const nlohmann::json &value) {
    std::printf("%s\n", jsonText(value).c_str());
}
void printJSON(const nlohmann::ordered_json &value) {
    std::printf("%s\n", jsonText(value).c_str());
}

namespace {

// Gives null when the action is not an Action, so the result can be tested directly in an if.
// Objects of classes derived from Action match too.
template <class Action> const Action *as(const ORLContainerAction &action) {
    return dynamic_cast<const Action *>(&action);
}

} // namespace

nlohmann::ordered_json archivedJSON(const std::string &item, const std::string &place) {
    return {{"action", "archive"}, {"source", item}, {"destination", place}, {"result", "archived"}};
}

nlohmann::ordered_json archivedJSON(const std::vector<std::pair<std::string, std::string>> &items) {
    // Created explicitly as an array so that an empty list of items prints as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &[item, place] : items)
        list.push_back(archivedJSON(item, place));
    return list;
}

std::string base64(const std::vector<uint8_t> &bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Each round packs up to three bytes into the top of a 24-bit group and cuts it into four
    // 6-bit indexes. Missing bytes count as zero bits and their places become "=". The single byte
    // 0x4D gives the group 0x4D0000, indexes 19 and 16, and so "TQ==".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (n > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) group |= bytes[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

// Tries the known action classes in turn and returns at the first match. Because a match includes
// derived classes, a class derived from another one listed here would have to be tested before its
// base.
nlohmann::ordered_json actionJSON(const ORLContainerAction &action) {
    using json = nlohmann::ordered_json;
    const auto two = [](const char *name, const std::string &source, const std::string &destination) {
        return json{{"action", name}, {"source", source}, {"destination", destination}};
    };
    const auto one = [](const char *name, const std::string &path) {
        return json{{"action", name}, {"source", path}};
    };
    if (auto *a = as<ORLContainerActionMove>(action)) return two("move", a->sourceSpec(), a->destSpec());
    if (auto *a = as<ORLContainerActionMoveContents>(action))
        return two("move-contents", a->sourceSpec(), a->destSpec());
    if (auto *a = as<ORLContainerActionCopy>(action)) return two("copy", a->sourceSpec(), a->destSpec());
    if (auto *a = as<ORLContainerActionCopyContents>(action))
        return two("copy-contents", a->sourceSpec(), a->destSpec());
    if (auto *a = as<ORLContainerActionSymlink>(action)) return two("symlink", a->linkSpec(), a->destSpec());
    if (auto *a = as<ORLContainerActionUnlink>(action)) return one("unlink", a->pathSpec());
    if (auto *a = as<ORLContainerActionMkdir>(action)) return one("mkdir", a->pathSpec());
    if (auto *a = as<ORLContainerActionBackupExclude>(action)) return one("backup-exclude", a->pathSpec());
    if (auto *a = as<ORLContainerActionStopBackupExclude>(action))
        return one("stop-backup-exclude", a->pathSpec());
    if (auto *a = as<ORLContainerActionUnsharePreferenceDomain>(action))
        return json{{"action", "unshare-preference"}, {"domain", a->domain()}};
    // An action of any other class still yields an object, named by its class and without paths,
    // so callers can add their "result" to it all the same.
    return json{{"action", action.className()}};
}

ErrorRef toolError(int64_t code, const std::string &description) {
    return HostError::withDescription(kToolErrorDomain, code, description);
}

void setJSONErrors(bool enabled) {
    gJSONErrors = enabled;
}

void setVerboseErrors(bool enabled) {
    gVerboseErrors = enabled;
}

// A null error gives the headline "unknown error". The description is preferred, then the failure
// reason. Unless the error is flagged as carrying permission data, the whole text stays in the
// headline, even if it has several lines, and the report is empty.
ErrorText errorText(const ErrorRef &error) {
    ErrorText text;
    const std::string description =
        error ? error->localizedDescription().value_or(error->failureReason().value_or("unknown error"))
              : std::string("unknown error");
    text.headline = description;
    // A permission failure's description is its diagnostic report: the error's own message, then
    // a line "DOMAIN:CODE TEXT" and the sections. The message is the headline; the rest, without
    // that line (the tool prints domain and code itself), is the report.
    if (!error || !error->boolForKey(kORLContainerErrorsHasPermissionsDataKey).value_or(false)) return text;
    // The leading newline and trailing blank make the match exact: code 1 does not match a line
    // that starts with code 13. With domain D and code 13, "msg\nD:13 text\n\nwalk" gives the
    // headline "msg" and the report line "walk".
    const std::string marker = "\n" + error->domain() + ":" + std::to_string(error->code()) + " ";
    const size_t at = description.find(marker);
    if (at == std::string::npos) return text;
    text.headline = description.substr(0, at);
    // The search starts at + 1 because the marker itself begins with a newline; starting at `at`
    // would find that one and leave the domain line in the report. If no further line follows, the
    // headline is still cut and the report stays empty.
    const size_t rest = description.find('\n', at + 1);
    if (rest == std::string::npos) return text;
    std::vector<std::string> lines = splitLines(description.substr(rest + 1));
    // The empty line after the headline's block carries nothing.
    while (!lines.empty() && lines.front().empty())
        lines.erase(lines.begin());
    text.report = std::move(lines);
    return text;
}

// Accepts a null error, which is shown in the tool's own domain with kToolErrorFailed. The
// "report" key is left out when there are no lines, so readers must treat it as optional.
nlohmann::ordered_json errorJSON(const ErrorRef &error) {
    const ErrorText text = errorText(error);
    nlohmann::ordered_json out{{"domain", error ? error->domain() : std::string(kToolErrorDomain)},
                               {"code", error ? error->code() : kToolErrorFailed},
                               {"description", text.headline}};
    if (!text.report.empty()) out["report"] = text.report;
    return out;
}

int reportError(const ErrorRef &given) {
    // Replacing a null error here lets the lines below use error-> without testing it, and makes
    // the text and the JSON output agree on domain and code.
    const ErrorRef error = given ? given : toolError(kToolErrorFailed, "unknown error");
    const ErrorText text = errorText(error);
    std::fprintf(stderr, "orlctl: %s (%s %lld)\n", quote(text.headline).c_str(),
                 quote(error->domain()).c_str(), static_cast<long long>(error->code()));
    if (gVerboseErrors)
        for (const auto &line : text.report)
            std::fprintf(stderr, "  %s\n", quote(line).c_str());
    // The JSON object carries the report whether or not --verbose is set; that option governs the
    // indented lines on stderr.
    if (gJSONErrors) {
        std::fflush(stdout);
        printJSON(nlohmann::ordered_json{{"error", errorJSON(error)}});
    }
    return kExitError;
}

int reportOpenFailure(const ErrorRef &error, const std::string &containerPath) {
    const bool notFound =
        error && (error->isDomain(orl::kPOSIXErrorDomain, ENOENT) ||
                  error->isDomain(orl::kHostErrorDomain, 4) || error->isDomain(orl::kHostErrorDomain, 260));
    struct stat st;
    // The error alone is not enough, since something inside an existing container may be what was
    // not found. The path itself is checked with lstat, so a dangling symbolic link counts as
    // present, and errno must be ENOENT, so a path that cannot be examined falls through to the
    // general report.
    if (notFound && !containerPath.empty() && ::lstat(containerPath.c_str(), &st) != 0 && errno == ENOENT) {
        reportError(toolError(kToolErrorNoContainer, "no such container: " + containerPath));
        return kExitNoContainer;
    }
    return reportError(error);
}

// Takes the message first and the code second, the reverse of toolError.
int reportFailure(const std::string &message, int64_t code) {
    return reportError(toolError(code, message));
}

// The status from reportError is dropped on purpose: usage errors exit with 2, not 1.
int reportUsage(const std::string &message) {
    reportError(toolError(kToolErrorUsage, message));
    return kExitUsage;
}

std::string containerPathForSigningId(const Context &ctx, const std::string &signingId) {
    const std::string home = ctx.home.value_or(orl::processHomeDirectory());
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(
        signingId, ORLContainer::currentPersonaOrHomeDirectoryOverride(home));
    return url ? url->path() : std::string();
}

// The null argument discards the reason for a failure, so callers learn of it only through the
// empty string and must test for that before using the path.
std::string containerPathForBundle(const Context &ctx, const std::string &bundle) {
    auto url = ORLContainer::containerURLForApplicationAtURL(
        orl::URL::fileURLWithPath(bundle), ctx.home.value_or(orl::processHomeDirectory()), nullptr);
    return url ? url->path() : std::string();
}

// The file system is asked first, so the answer for a bare name can depend on the working
// directory. Only names that do not exist are judged by their spelling.
bool namesBundle(const std::string &argument) {
    struct stat st;
    if (!argument.empty() && ::lstat(argument.c_str(), &st) == 0) return true;
    if ((!argument.empty() && argument[0] == '/') || argument.rfind("./", 0) == 0 ||
        argument.rfind("../", 0) == 0)
        return true;
    const std::string suffix = ".app";
    // The length test comes first because the subtraction below it would wrap around for shorter
    // arguments. It also makes a bare ".app" that does not exist count as no bundle.
    if (argument.size() <= suffix.size() ||
        argument.compare(argument.size() - suffix.size(), suffix.size(), suffix))
        return false;
    const std::string stem = argument.substr(0, argument.size() - suffix.size());
    // "build/com.example.app" is a bundle because of its slash; "com.example.app" has no slash and
    // its stem "com.example" holds a dot, so it is taken as a signing identifier.
    return argument.find('/') != std::string::npos || stem.find('.') == std::string::npos;
}

// Uses stat, so a symbolic link to a directory is accepted. On success `*status` is left
// untouched.
bool requireBundle(const std::string &path, int *status) {
    struct stat st;
    if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *status = reportFailure("no application bundle at " + path, kToolErrorNoBundle);
    return false;
}

} // namespace orlctl
