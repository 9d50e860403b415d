// orlctl diagnose PATH [--write PATH]: prints the component report that the library attaches to a
// permission failure on these paths: the "RD/SRC: " section for PATH and, with --write, the
// "WR/DST: " section for the other path (none when it is PATH again). Each component line shows
// owner, mode, inode flags, file system and ACL, with the home directory (--home, else the user's)
// and its Library folder marked. With --json: {"sections": [{"role": "read" | "write", "path":
// <displayed path>, "components": [component...]}]}, a component
// {"index", "marker" ("home", "library", "container" or absent), "owner", "ownerIsUser", "mode"
// (octal text), "flags", "fileSystem": {"type", "fsid", "mountFlags", "available"}, "acl": [lines]}
// or, when it could not be examined, {"index", "errno"}. Only reads the file system; a PATH that
// does not exist is an error (exit 1).
#include "Command.h"

#include <orl/HostFileManager.h>
#include <orl/ORLContainerErrors.h>
#include <orl/VelmUtilRealPathForPath.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <sys/stat.h>

namespace orlctl {
namespace {

// The report's lines from the read section on.
std::vector<std::string> componentReport(const std::optional<std::string> &home, const std::string &readPath,
                                         const std::optional<std::string> &writePath) {
    // A permission error like the ones the library annotates; only the sections below it are shown.
    ErrorRef error = HostError::posix(EACCES);
    ORLContainerErrorsRecordPermissionsError(home, std::nullopt, std::nullopt, writePath, readPath, &error);

    std::vector<std::string> lines;
    const std::string report = error->localizedDescription().value_or("");
    bool inSections = false;
    size_t begin = 0;
    while (begin <= report.size()) {
        size_t end = report.find('\n', begin);
        if (end == std::string::npos) end = report.size();
        std::string_view line(report.data() + begin, end - begin);
        if (!inSections && line.substr(0, 8) == "RD/SRC: ") inSections = true;
        if (inSections) lines.emplace_back(line);
        begin = end + 1;
    }
    return lines;
}

using json = nlohmann::ordered_json;

// One component line ("  0 <HOME> o:0 (User) m:040700 f:", "  0 lstat() errno:2") as fields.
std::optional<json> componentJSON(const std::string &line) {
    int index = 0, err = 0, consumed = 0;
    if (std::sscanf(line.c_str(), "%d lstat() errno:%d%n", &index, &err, &consumed) == 2 &&
        static_cast<size_t>(consumed) == line.size())
        return json{{"index", index}, {"errno", err}};
    if (std::sscanf(line.c_str(), "%d %n", &index, &consumed) != 1) return std::nullopt;
    std::string rest = line.substr(static_cast<size_t>(consumed));
    json out{{"index", index}};
    for (const auto &[text, name] : {std::pair<const char *, const char *>{"<HOME> ", "home"},
                                     {"<LIBRARY> ", "library"},
                                     {"<CONTAINER> ", "container"}})
        if (rest.rfind(text, 0) == 0) {
            out["marker"] = name;
            rest = rest.substr(std::strlen(text));
        }
    long owner = 0;
    unsigned mode = 0;
    if (std::sscanf(rest.c_str(), "o:%ld%n", &owner, &consumed) != 1) return std::nullopt;
    rest = rest.substr(static_cast<size_t>(consumed));
    const bool user = rest.rfind(" (User)", 0) == 0;
    if (user) rest = rest.substr(7);
    if (std::sscanf(rest.c_str(), " m:%o f:%n", &mode, &consumed) != 1 || consumed == 0) return std::nullopt;
    out["owner"] = owner;
    out["ownerIsUser"] = user;
    out["mode"] = modeText(mode);
    out["flags"] = rest.substr(static_cast<size_t>(consumed));
    return out;
}

// "    fs:ext4 fsid:1234/5678 mf:00001000 avail:42" as fields.
std::optional<json> fileSystemJSON(const std::string &line) {
    char type[64] = {};
    unsigned high = 0, low = 0, flags = 0;
    unsigned long long available = 0;
    if (std::sscanf(line.c_str(), "    fs:%63s fsid:%x/%x mf:%x avail:%llu", type, &high, &low, &flags,
                    &available) != 5)
        return std::nullopt;
    char fsid[32], mountFlags[16];
    std::snprintf(fsid, sizeof fsid, "%x/%x", high, low);
    std::snprintf(mountFlags, sizeof mountFlags, "%08x", flags);
    return json{{"type", type}, {"fsid", fsid}, {"mountFlags", mountFlags}, {"available", available}};
}

// The report's sections as objects; a line that fits no pattern is kept under "lines".
json sectionsJSON(const std::vector<std::string> &lines) {
    json sections = json::array();
    for (const auto &line : lines) {
        const bool read = line.rfind("RD/SRC: ", 0) == 0, write = line.rfind("WR/DST: ", 0) == 0;
        if (read || write) {
            sections.push_back(
                {{"role", read ? "read" : "write"}, {"path", line.substr(8)}, {"components", json::array()}});
            continue;
        }
        if (sections.empty()) continue;
        json &components = sections.back()["components"];
        if (!line.empty() && line[0] == '\t') {
            if (!components.empty()) components.back()["acl"].push_back(line.substr(1));
        } else if (auto fs = fileSystemJSON(line)) {
            if (!components.empty()) components.back()["fileSystem"] = *fs;
        } else if (auto component = componentJSON(line)) {
            components.push_back(*component);
        } else {
            sections.back()["lines"].push_back(line);
        }
    }
    return sections;
}

int runDiagnose(const Context &ctx, const std::string &readPath,
                const std::optional<std::string> &writePath) {
    struct stat st;
    if (::lstat(readPath.c_str(), &st) != 0)
        return reportError(HostError::posix(errno, "cannot examine " + readPath, readPath));
    // The home directory as a container holds it: its real path, when it can be resolved.
    std::optional<std::string> home = ctx.home ? *ctx.home : orl::processHomeDirectory();
    if (home && home->empty()) home.reset();
    if (home)
        if (auto real = VelmUtilRealPathForPath(*home)) home = real;

    const auto lines = componentReport(home, readPath, writePath);
    if (ctx.json) {
        printJSON(json{{"sections", sectionsJSON(lines)}});
    } else {
        for (const auto &line : lines)
            printLine(line);
    }
    return kExitOK;
}

Registration registrationDiagnoseCommand("diagnose", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App *cmd = app.add_subcommand("diagnose", "print the permission report of a path's components");
    struct Arguments {
        std::string readPath;
        std::string writePath;
    };
    auto args = std::make_shared<Arguments>();
    cmd->add_option("PATH", args->readPath, "the path read (or the source)")->required();
    auto *write = cmd->add_option("--write", args->writePath, "a path written (or the destination)");
    cmd->callback([&ctx, status, args, write] {
        std::optional<std::string> writePath;
        if (write->count() > 0) writePath = args->writePath;
        *status = runDiagnose(ctx, args->readPath, writePath);
    });
});

} // namespace
} // namespace orlctl
