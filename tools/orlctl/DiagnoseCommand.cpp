// orlctl diagnose PATH [--write PATH]: prints the component report that the library attaches to a
// permission failure on these paths: the "RD/SRC: " section for PATH and, with --write, the
// "WR/DST: " section for the other path (none when it is PATH again). Each component line shows
// owner, mode, inode flags, file system and ACL, with the home directory (--home, else the user's)
// and its Library folder marked. With --json: {"report": [lines...]}. Only reads the file system.
#include "Command.h"

#include <orl/HostFileManager.h>
#include <orl/ORLContainerErrors.h>
#include <orl/VelmUtilRealPathForPath.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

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

int runDiagnose(const Context &ctx, const std::string &readPath,
                const std::optional<std::string> &writePath) {
    // The home directory as a container holds it: its real path, when it can be resolved.
    std::optional<std::string> home = ctx.home ? *ctx.home : orl::processHomeDirectory();
    if (home && home->empty()) home.reset();
    if (home)
        if (auto real = VelmUtilRealPathForPath(*home)) home = real;

    const auto lines = componentReport(home, readPath, writePath);
    if (ctx.json) {
        nlohmann::json out{{"report", lines}};
        printJSON(out);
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
