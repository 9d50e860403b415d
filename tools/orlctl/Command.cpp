// The shared pieces of orlctl's commands (see Command.h).
#include "Command.h"

#include <orl/UTF8.h>

#include <cstdio>
#include <sys/stat.h>

namespace orlctl {

std::vector<RegisteredCommand> &registrars() {
    static std::vector<RegisteredCommand> list;
    return list;
}

Registration::Registration(const char *word, Registrar registrar) {
    registrars().push_back({word, std::move(registrar)});
}

CLI::App &commandGroup(CLI::App &app, const std::string &name, const std::string &description) {
    auto existing = app.get_subcommands([&](CLI::App *sub) { return sub->get_name() == name; });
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

bool gJSONErrors = false;

} // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t length = orl::utf8::decode(text, i, &c);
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

ErrorRef toolError(int64_t code, const std::string &description) {
    return HostError::withDescription(kToolErrorDomain, code, description);
}

void setJSONErrors(bool enabled) {
    gJSONErrors = enabled;
}

int reportError(const ErrorRef &error) {
    if (!error) return reportFailure("unknown error");
    const std::string description =
        error->localizedDescription().value_or(error->failureReason().value_or("unknown error"));
    std::fprintf(stderr, "orlctl: %s (%s %lld)\n", quote(description).c_str(), quote(error->domain()).c_str(),
                 static_cast<long long>(error->code()));
    if (gJSONErrors) {
        nlohmann::ordered_json object{
            {"error", {{"domain", error->domain()}, {"code", error->code()}, {"description", description}}}};
        std::fflush(stdout);
        printJSON(object);
    }
    return kExitError;
}

int reportFailure(const std::string &message, int64_t code) {
    return reportError(toolError(code, message));
}

int reportUsage(const std::string &message) {
    reportError(toolError(kToolErrorUsage, message));
    return kExitUsage;
}

bool namesBundle(const std::string &argument) {
    struct stat st;
    if (!argument.empty() && stat(argument.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    const std::string suffix = ".app";
    if (argument.size() <= suffix.size() ||
        argument.compare(argument.size() - suffix.size(), suffix.size(), suffix))
        return false;
    const std::string stem = argument.substr(0, argument.size() - suffix.size());
    return argument.find('/') != std::string::npos || stem.find('.') == std::string::npos;
}

bool requireBundle(const std::string &path, int *status) {
    struct stat st;
    if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *status = reportFailure("no application bundle at " + path, kToolErrorNoBundle);
    return false;
}

} // namespace orlctl
