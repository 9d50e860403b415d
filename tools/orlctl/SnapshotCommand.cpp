// orlctl snapshot (save ID | list [ID] | restore SNAPSHOT [--to ID] | forget SNAPSHOT), orlctl
// export ID FILE and orlctl import FILE [--replace]: whole containers as compressed tar files.
//
// Snapshots live in $XDG_STATE_HOME/orl-containers/snapshots (else ~/.local/state/...) of the user
// running the tool. save prints "saved snapshot: <name>" and its sizes; list one line a snapshot:
// "<name>  <created>  data <size>  archive <size>  file <size>"; restore brings a snapshot back as
// the container of its identifier (or of --to ID), saving a container that is there first and
// replacing it; forget removes a snapshot. export writes one container to FILE (which must not
// exist); import makes a container from FILE, treating it as hostile (refused entries fail the
// whole import, nothing is left behind), and refuses to replace an existing container without
// --replace (which saves it as a snapshot first). The file system is synchronized before the new
// container appears under its name, unless --no-sync. Links that would lead out of the container are
// not made ("dropped link <path> -> <target>"); the layout then runs again for this home. Long
// saves and imports show progress on a terminal. --json prints one object for each.
#include "Command.h"
#include "ContainerArgument.h"

#include <orl/ContainerSnapshots.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

json snapshotJSON(const orl::SnapshotInfo &info) {
    return json{{"name", info.name},
                {"identifier", info.identifier},
                {"created", info.created},
                {"containerPath", info.containerPath},
                {"dataBytes", info.dataBytes},
                {"archiveBytes", info.archiveBytes},
                {"compressedBytes", info.compressedBytes},
                {"entries", info.entries},
                {"file", info.archivePath}};
}

std::string snapshotLine(const orl::SnapshotInfo &info) {
    return quote(info.name) + "  " + info.created + "  data " + sizeText(info.dataBytes) + "  archive " +
           sizeText(info.archiveBytes) + "  file " + sizeText(info.compressedBytes);
}

int runSnapshotSave(const Context &ctx, const std::string &id) {
    int status = kExitOK;
    auto containerPath = existingContainer(ctx, id, &status);
    if (!containerPath) return status;
    orl::ContainerSnapshots snapshots;
    ErrorRef error;
    TransferLine line("saving " + id);
    auto info = snapshots.save(*containerPath, homeFor(ctx), line.progress(), &error);
    line.clear();
    if (!info) return reportError(error);
    if (ctx.json)
        printJSON(snapshotJSON(*info));
    else
        std::printf("saved snapshot: %s\n", snapshotLine(*info).c_str());
    return kExitOK;
}

int runSnapshotList(const Context &ctx, const std::string &id) {
    orl::ContainerSnapshots snapshots;
    ErrorRef error;
    auto list = snapshots.list(id.empty() ? std::nullopt : std::optional<std::string>(id), &error);
    if (!list) return reportError(error);
    if (ctx.json) {
        json items = json::array();
        for (const auto &info : *list)
            items.push_back(snapshotJSON(info));
        printJSON(json{{"directory", snapshots.directory()}, {"snapshots", items}});
        return kExitOK;
    }
    for (const auto &info : *list)
        std::printf("%s\n", snapshotLine(info).c_str());
    return kExitOK;
}

// Imports `file` and reports it; the layout runs again when links were dropped.
int importAndReport(const Context &ctx, const std::string &file, orl::ImportOptions options,
                    const std::string &what, const std::optional<std::string> &fromSnapshot) {
    orl::ContainerSnapshots snapshots;
    options.snapshots = &snapshots;
    TransferLine line(what);
    options.progress = line.progress();
    ErrorRef error;
    auto result = orl::importContainer(file, homeFor(ctx), options, &error);
    line.clear();
    if (!result) return reportError(error);
    if (!ctx.json) {
        if (result->replaced) std::printf("saved snapshot: %s\n", quote(result->replaced->name).c_str());
        std::printf("%s: %s\n", fromSnapshot ? "restored" : "imported", quote(result->containerPath).c_str());
        for (const auto &[path, target] : result->droppedLinks)
            std::printf("dropped link %s -> %s (it leads out of the container)\n", quote(path).c_str(),
                        quote(target).c_str());
    }
    uint64_t version = 0;
    if (!result->droppedLinks.empty()) {
        int status = layOutAgain(ctx, result->containerPath, &version, nullptr);
        if (status != kExitOK) return status;
    }
    if (ctx.json) {
        json dropped = json::array();
        for (const auto &[path, target] : result->droppedLinks)
            dropped.push_back({{"path", path}, {"target", target}});
        json out{{"containerPath", result->containerPath},
                 {"identifier", result->identifier},
                 {"entries", result->entries},
                 {"bytes", result->bytes},
                 {"droppedLinks", dropped}};
        out["replacedSnapshot"] = result->replaced ? json(result->replaced->name) : json(nullptr);
        if (fromSnapshot) out["snapshot"] = *fromSnapshot;
        printJSON(out);
    }
    return kExitOK;
}

int runSnapshotRestore(const Context &ctx, const std::string &name, const std::string &to) {
    orl::ContainerSnapshots snapshots;
    ErrorRef error;
    auto info = snapshots.find(name, &error);
    if (!info) return reportFailure(error->localizedDescription().value_or(name), kToolErrorNotFound);
    orl::ImportOptions options;
    options.identifier = to.empty() ? info->identifier : to;
    options.replace = true;
    return importAndReport(ctx, info->archivePath, options, "restoring " + name, name);
}

int runSnapshotForget(const Context &ctx, const std::string &name) {
    orl::ContainerSnapshots snapshots;
    ErrorRef error;
    if (!snapshots.find(name, &error))
        return reportFailure(error->localizedDescription().value_or(name), kToolErrorNotFound);
    if (!snapshots.forget(name, &error)) return reportError(error);
    if (ctx.json)
        printJSON(json{{"forgotten", name}});
    else
        std::printf("forgotten: %s\n", quote(name).c_str());
    return kExitOK;
}

int runExport(const Context &ctx, const std::string &id, const std::string &file) {
    int status = kExitOK;
    auto containerPath = existingContainer(ctx, id, &status);
    if (!containerPath) return status;
    ErrorRef error;
    orl::TransferStats stats;
    TransferLine line("exporting " + id);
    const bool ok = orl::exportContainer(*containerPath, file, line.progress(), &stats, &error);
    line.clear();
    if (!ok) return reportError(error);
    if (ctx.json)
        printJSON(json{{"containerPath", *containerPath},
                       {"file", file},
                       {"entries", stats.entries},
                       {"bytes", stats.bytes},
                       {"skipped", stats.skipped}});
    else
        std::printf("exported %s -> %s (%llu entries, %s)\n", quote(*containerPath).c_str(),
                    quote(file).c_str(), static_cast<unsigned long long>(stats.entries),
                    sizeText(stats.bytes).c_str());
    return kExitOK;
}

Registration registrationSnapshotCommand("snapshot", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App &group = commandGroup(app, "snapshot", "save, list, restore and forget snapshots of containers");
    auto id = std::make_shared<std::string>();
    auto name = std::make_shared<std::string>();
    auto to = std::make_shared<std::string>();
    auto *save = group.add_subcommand("save", "save a container as a snapshot");
    save->add_option("ID", *id, "the application's signing identifier")->required();
    save->callback([&ctx, status, id] { *status = runSnapshotSave(ctx, *id); });
    auto *list = group.add_subcommand("list", "list the snapshots, oldest first");
    list->add_option("ID", *id, "only the snapshots of this container identifier");
    list->callback([&ctx, status, id] { *status = runSnapshotList(ctx, *id); });
    auto *restore = group.add_subcommand("restore", "bring a snapshot back as a container, replacing it");
    restore->add_option("SNAPSHOT", *name, "the snapshot's name, as snapshot list shows it")->required();
    restore->add_option("--to", *to, "restore as the container of this identifier");
    restore->callback([&ctx, status, name, to] { *status = runSnapshotRestore(ctx, *name, *to); });
    auto *forget = group.add_subcommand("forget", "remove a snapshot");
    forget->add_option("SNAPSHOT", *name, "the snapshot's name")->required();
    forget->callback([&ctx, status, name] { *status = runSnapshotForget(ctx, *name); });
});

Registration registrationExportCommand("export", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("export", "write a whole container to a compressed tar file");
    auto id = std::make_shared<std::string>();
    auto file = std::make_shared<std::string>();
    cmd->add_option("ID", *id, "the application's signing identifier")->required();
    cmd->add_option("FILE", *file, "the file to write (must not exist)")->required();
    cmd->callback([&ctx, status, id, file] { *status = runExport(ctx, *id, *file); });
});

Registration registrationImportCommand("import", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("import", "make a container from an exported file");
    auto file = std::make_shared<std::string>();
    auto replace = std::make_shared<bool>(false);
    auto noSync = std::make_shared<bool>(false);
    cmd->add_option("FILE", *file, "the file export wrote")->required();
    cmd->add_flag("--replace", *replace, "replace an existing container (saved as a snapshot first)");
    cmd->add_flag("--no-sync", *noSync, "do not synchronize the file system before the container appears");
    cmd->callback([&ctx, status, file, replace, noSync] {
        orl::ImportOptions options;
        options.replace = *replace;
        options.synchronize = !*noSync;
        *status = importAndReport(ctx, *file, options, "importing " + *file, std::nullopt);
    });
});

} // namespace
} // namespace orlctl
