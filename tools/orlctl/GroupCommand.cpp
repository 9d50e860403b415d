// orlctl group info GROUP-ID [--create]: validates an application group identifier and prints
// where its group container lives and whether it is up to date:
//   group: <identifier>
//   path: <location>
//   up to date: yes|no
// With --create the container and its standard folders are laid out first. With --json: one
// object with "groupIdentifier", "path" and "hasLatestSchema". The location follows the process's
// home, so --home chooses it.
#include "Command.h"

#include <orl/ORLGroupContainer.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

int runInfo(const Context &ctx, const std::string &groupId, bool create) {
    ErrorRef error;
    auto container = ORLGroupContainer::containerForApplicationGroupIdentifier(
        groupId, std::nullopt, create ? ORLMutableContainerOptionCreate : ORLMutableContainerOptions::None,
        &error);
    if (!container) return reportError(error);
    const bool upToDate = container->hasLatestSchema();
    if (ctx.json) {
        printJSON(nlohmann::json{{"groupIdentifier", container->groupName()},
                                 {"path", container->dataURL().path()},
                                 {"hasLatestSchema", upToDate}});
        return kExitOK;
    }
    std::printf("group: %s\npath: %s\nup to date: %s\n", oneLine(container->groupName()).c_str(),
                oneLine(container->dataURL().path()).c_str(), upToDate ? "yes" : "no");
    return kExitOK;
}

Registration registrationGroupCommand("group", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App *group = &commandGroup(app, "group", "inspect and lay out application group containers");
    struct Arguments {
        std::string groupId;
        bool create = false;
    };
    auto args = std::make_shared<Arguments>();
    CLI::App *info = group->add_subcommand("info", "show an application group's container");
    info->add_option("GROUP-ID", args->groupId, "the application group identifier")->required();
    info->add_flag("--create", args->create, "create the container and its standard folders");
    info->callback([&ctx, status, args] { *status = runInfo(ctx, args->groupId, args->create); });
});

} // namespace
} // namespace orlctl
