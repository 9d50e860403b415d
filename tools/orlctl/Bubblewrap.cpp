#include "Bubblewrap.h"

#include <orl/Path.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace orlctl {

std::optional<std::string> findBubblewrap() {
    const char *path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const std::string folders = path;
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/') continue;
        const std::string candidate = orl::path::appendingComponent(folder, "bwrap");
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> bubblewrapCommandLine(const orl::LaunchDescription &description,
                                               const std::string &bwrap,
                                               const std::vector<std::string> &arguments) {
    std::vector<std::string> line{bwrap,           "--unshare-user", "--unshare-ipc",
                                  "--unshare-pid", "--unshare-uts",  "--unshare-cgroup"};
    if (!description.sharesNetwork()) line.push_back("--unshare-net");
    line.insert(line.end(), {"--die-with-parent", "--new-session", "--cap-drop", "ALL", "--clearenv"});
    for (const auto &[name, value] : description.environment())
        line.insert(line.end(), {"--setenv", name, value});
    using Kind = orl::LaunchMount::Kind;
    for (const auto &mount : description.mounts()) {
        switch (mount.kind) {
        case Kind::ReadOnlyBind:
            line.insert(line.end(), {"--ro-bind", mount.source, mount.destination});
            break;
        case Kind::Bind:
            line.insert(line.end(), {"--bind", mount.source, mount.destination});
            break;
        case Kind::Symlink:
            line.insert(line.end(), {"--symlink", mount.source, mount.destination});
            break;
        case Kind::Tmpfs:
            if (mount.mode) {
                char mode[16];
                std::snprintf(mode, sizeof mode, "%04o", *mount.mode);
                line.insert(line.end(), {"--perms", mode});
            }
            line.insert(line.end(), {"--tmpfs", mount.destination});
            break;
        case Kind::Proc:
            line.insert(line.end(), {"--proc", mount.destination});
            break;
        case Kind::Dev:
            line.insert(line.end(), {"--dev", mount.destination});
            break;
        }
    }
    line.insert(line.end(), {"--chdir", description.workingDirectory(), "--", description.executablePath()});
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

namespace {

bool plainWordCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("%+,-./:=@_").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string quotedWord(const std::string &word) {
    if (word.empty()) return "''";
    bool plain = true, control = false;
    for (unsigned char c : word) {
        plain = plain && plainWordCharacter(c);
        control = control || c < 0x20 || c == 0x7F;
    }
    if (plain) return word;
    std::string out;
    if (!control) {
        out = "'";
        for (char c : word)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    out = "$'";
    for (unsigned char c : word) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\' || c == '\'')
            out += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

} // namespace

std::string shellQuoted(const std::vector<std::string> &words) {
    std::string line;
    for (const auto &word : words) {
        if (!line.empty()) line += ' ';
        line += quotedWord(word);
    }
    return line;
}

} // namespace orlctl
