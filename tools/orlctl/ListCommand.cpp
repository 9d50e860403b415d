// orlctl list [--size]: every container of the home (or the persona volume), one line each, then
// the home's group containers:
//   <identifier>  version <v> <current|outdated|legacy>  owner <short owner>[  migration <state>]
//       [  data <size>  archive <size>]
//   group <group identifier>  <path>[  <size>]
// A container that does not open shows "cannot be opened: <error>" after its identifier. --size
// counts Data and OldData (links counted as themselves, never followed). --json prints
// {"containers": [{"identifier", "containerPath", "version", "currentVersion", "hasLatestSchema",
// "legacy", "migrationState", "owner", "requirements", "dataBytes", "archiveBytes", "error"}...],
// "groups": [{"groupIdentifier", "path", "bytes"}...]}.
#include "Command.h"
#include "ContainerArgument.h"

#include <orl/ContainerListing.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

std::string schemaWord(const orl::ContainerSummary &c) {
    if (c.legacy) return "legacy";
    return c.hasLatestSchema ? "current" : "outdated";
}

int runListContainers(const Context &ctx, bool withSizes) {
    ErrorRef error;
    std::optional<std::vector<orl::ContainerSummary>> containers;
    try {
        containers = orl::listContainers(homeFor(ctx), withSizes, &error);
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!containers) return reportError(error);
    auto groups = orl::listGroupContainers(homeFor(ctx), withSizes, &error);
    if (!groups) return reportError(error);

    if (ctx.json) {
        json list = json::array();
        for (const auto &c : *containers) {
            json item{{"identifier", c.identifier}, {"containerPath", c.containerPath}};
            if (c.openError) {
                item["error"] = c.openError->summary();
            } else {
                item["version"] = c.version;
                item["currentVersion"] = c.currentVersion;
                item["hasLatestSchema"] = c.hasLatestSchema;
                item["legacy"] = c.legacy;
                item["migrationState"] = orl::migrationStateName(c.migrationState);
                item["owner"] = c.owner;
                item["requirements"] = c.requirementCount;
            }
            if (c.dataSize) item["dataBytes"] = c.dataSize->bytes;
            if (c.archiveSize) item["archiveBytes"] = c.archiveSize->bytes;
            if (c.sizeError) item["sizeError"] = c.sizeError->summary();
            list.push_back(item);
        }
        json groupList = json::array();
        for (const auto &g : *groups) {
            json item{{"groupIdentifier", g.groupIdentifier}, {"path", g.path}};
            if (g.size) item["bytes"] = g.size->bytes;
            groupList.push_back(item);
        }
        printJSON(json{{"containers", list}, {"groups", groupList}});
        return kExitOK;
    }
    for (const auto &c : *containers) {
        std::string line = quote(c.identifier);
        if (c.openError) {
            line += "  cannot be opened: " + quote(c.openError->summary());
        } else {
            line +=
                "  version " + std::to_string(c.version) + " " + schemaWord(c) + "  owner " + quote(c.owner);
            if (c.migrationState != orl::MigrationState::Finished)
                line += std::string("  migration ") + orl::migrationStateName(c.migrationState);
        }
        if (c.dataSize) line += "  data " + sizeText(c.dataSize->bytes);
        if (c.archiveSize) line += "  archive " + sizeText(c.archiveSize->bytes);
        if (c.sizeError) line += "  size unknown: " + quote(c.sizeError->summary());
        std::printf("%s\n", line.c_str());
    }
    for (const auto &g : *groups) {
        std::string line = "group " + quote(g.groupIdentifier) + "  " + quote(g.path);
        if (g.size) line += "  " + sizeText(g.size->bytes);
        std::printf("%s\n", line.c_str());
    }
    return kExitOK;
}

Registration registrationListCommand("list", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("list", "list the containers and group containers of the home");
    auto withSizes = std::make_shared<bool>(false);
    cmd->add_flag("--size", *withSizes, "count the sizes of Data and of the archive");
    cmd->callback([&ctx, status, withSizes] { *status = runListContainers(ctx, *withSizes); });
});

} // namespace
} // namespace orlctl
