// orlctl archive prune SIGNING-ID [--older-than DAYS]: removes the container's archive folders
// older than DAYS days (by the stamp in their names; else their modification time), by default
// the retention that `archive list` shows (30 days). Prints "removed <folder>" for each, or
// "nothing to prune"; --json {"olderThanDays", "removed": [...]}. Each folder is renamed out of
// the way, then removed from descriptors without following links.
#include "Command.h"
#include "ContainerArgument.h"

#include <orl/ContainerRemoval.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

int runArchivePrune(const Context &ctx, const std::string &id, unsigned days) {
    int status = kExitOK;
    auto containerPath = existingContainer(ctx, id, &status);
    if (!containerPath) return status;
    ErrorRef error;
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        double(days) * 86400;
    auto removed = orl::pruneArchive(*containerPath, before, &error);
    if (!removed) return reportError(error);
    if (ctx.json) {
        printJSON(nlohmann::ordered_json{{"olderThanDays", days}, {"removed", *removed}});
        return kExitOK;
    }
    for (const auto &name : *removed)
        std::printf("removed %s\n", quote(*containerPath + "/OldData/" + name).c_str());
    if (removed->empty()) std::printf("nothing to prune\n");
    return kExitOK;
}

Registration registrationArchivePruneCommand("archive", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App &archive = commandGroup(app, "archive", "list and restore a container's archived files");
    auto *cmd = archive.add_subcommand("prune", "remove the archive folders older than some days");
    auto id = std::make_shared<std::string>();
    auto days = std::make_shared<unsigned>(orl::kDefaultArchiveRetentionDays);
    cmd->add_option("SIGNING-ID", *id, "the application's signing identifier")->required();
    cmd->add_option("--older-than", *days, "days (default: the retention, 30)")
        ->check(CLI::NonNegativeNumber);
    cmd->callback([&ctx, status, id, days] { *status = runArchivePrune(ctx, *id, *days); });
});

} // namespace
} // namespace orlctl
