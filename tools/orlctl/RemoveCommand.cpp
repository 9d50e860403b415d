// orlctl remove ID [--purge [--yes]] and orlctl reset ID: take a container away, or empty its
// Data and lay it out again.
//
// remove saves the container as a snapshot first ("saved snapshot: <name>"), then removes it
// ("removed: <path>"); with --purge no snapshot is saved, after the question "remove <path> and
// everything in it, without a snapshot? [y/N]" on a terminal, or with --yes (refused otherwise).
// The removal first renames the container out of its name, then removes it walking from
// descriptors, never following a link. reset saves a snapshot, replaces Data by an empty folder
// and runs the layout from version 0 ("saved snapshot: ...", "emptied: <data>", each item
// archived, "version: 0 -> <v>"). --json: {"containerPath", "snapshot", "removed"} and
// {"containerPath", "snapshot", "version", "archived"}.
#include "Command.h"
#include "ContainerArgument.h"

#include <orl/ContainerRemoval.h>
#include <orl/ContainerSnapshots.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

std::optional<orl::SnapshotInfo> saveBefore(const Context &ctx, const std::string &containerPath,
                                            int *status) {
    orl::ContainerSnapshots snapshots;
    ErrorRef error;
    TransferLine line("saving " + containerPath);
    auto info = snapshots.save(containerPath, homeFor(ctx), line.progress(), &error);
    line.clear();
    if (!info)
        *status = reportError(error);
    else if (!ctx.json)
        std::printf("saved snapshot: %s\n", quote(info->name).c_str());
    return info;
}

int runRemove(const Context &ctx, const std::string &id, bool purge, bool yes) {
    int status = kExitOK;
    auto containerPath = existingContainer(ctx, id, &status);
    if (!containerPath) return status;
    std::optional<orl::SnapshotInfo> snapshot;
    if (purge) {
        if (!yes) {
            if (::isatty(STDIN_FILENO) != 1)
                return reportFailure("remove --purge removes without a snapshot: confirm with --yes",
                                     kToolErrorRefused);
            std::fprintf(stderr, "remove %s and everything in it, without a snapshot? [y/N] ",
                         quote(*containerPath).c_str());
            std::fflush(stderr);
            std::string answer;
            std::getline(std::cin, answer);
            if (answer != "y" && answer != "Y" && answer != "yes")
                return reportFailure("not removed: not confirmed", kToolErrorRefused);
        }
    } else {
        snapshot = saveBefore(ctx, *containerPath, &status);
        if (!snapshot) return status;
    }
    ErrorRef error;
    if (!orl::removeContainer(*containerPath, &error)) return reportError(error);
    if (ctx.json) {
        json out{{"containerPath", *containerPath}, {"removed", true}};
        out["snapshot"] = snapshot ? json(snapshot->name) : json(nullptr);
        printJSON(out);
    } else {
        std::printf("removed: %s\n", quote(*containerPath).c_str());
    }
    return kExitOK;
}

int runReset(const Context &ctx, const std::string &id) {
    int status = kExitOK;
    auto containerPath = existingContainer(ctx, id, &status);
    if (!containerPath) return status;
    auto snapshot = saveBefore(ctx, *containerPath, &status);
    if (!snapshot) return status;
    ErrorRef error;
    if (!orl::emptyContainerData(*containerPath, &error)) return reportError(error);
    if (!ctx.json) std::printf("emptied: %s\n", quote(*containerPath + "/Data").c_str());
    uint64_t version = 0;
    std::vector<std::pair<std::string, std::string>> archived;
    status = layOutAgain(ctx, *containerPath, &version, &archived);
    if (status != kExitOK) return status;
    if (ctx.json) {
        printJSON(json{{"containerPath", *containerPath},
                       {"snapshot", snapshot->name},
                       {"version", version},
                       {"archived", archivedJSON(archived)}});
    }
    return kExitOK;
}

Registration registrationRemoveCommand("remove", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("remove", "remove a container, saving it as a snapshot first");
    struct Arguments {
        std::string id;
        bool purge = false, yes = false;
    };
    auto args = std::make_shared<Arguments>();
    cmd->add_option("ID", args->id, "the application's signing identifier")->required();
    cmd->add_flag("--purge", args->purge, "remove without saving a snapshot");
    cmd->add_flag("--yes", args->yes, "do not ask before --purge");
    cmd->callback([&ctx, status, args] { *status = runRemove(ctx, args->id, args->purge, args->yes); });
});

Registration registrationResetCommand("reset", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd =
        app.add_subcommand("reset", "empty a container's Data (saved as a snapshot) and lay it out again");
    auto id = std::make_shared<std::string>();
    cmd->add_option("ID", *id, "the application's signing identifier")->required();
    cmd->callback([&ctx, status, id] { *status = runReset(ctx, *id); });
});

} // namespace
} // namespace orlctl
