// orlctl script [--enterprise] [--from VERSION]: prints the upgrade script that the personal (or
// enterprise) layout schema gives from VERSION (default 0) to its current version, one action
// description a line. --json prints {"from": V, "to": CURRENT, "actions": [...]}.
#include "Command.h"

#include <orl/ORLContainerSchema.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ORLEnterpriseContainerSchema.h>
#include <orl/ORLPersonalContainerSchema.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

struct ScriptArguments {
    bool enterprise = false;
    uint64_t from = 0;
};

int runScript(const Context &ctx, const ScriptArguments &args) {
    std::shared_ptr<ORLContainerSchema> schema;
    try {
        if (args.enterprise)
            schema = ORLEnterpriseContainerSchema::sharedSchema();
        else
            schema = ORLPersonalContainerSchema::sharedSchema();
    } catch (const orl::HostException &e) { // a broken installation
        return reportFailure(e.reason());
    }
    ErrorRef error;
    auto script = schema->upgradeScriptFromSchemaVersion(args.from, &error);
    if (!script) return reportError(error);
    if (ctx.json) {
        json actions = json::array();
        for (const auto &action : script->actions())
            actions.push_back(action->description());
        json out{{"from", args.from}, {"to", schema->currentVersion()}, {"actions", actions}};
        std::puts(out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        return kExitOK;
    }
    for (const auto &action : script->actions())
        std::printf("%s\n", oneLine(action->description()).c_str());
    return kExitOK;
}

Registration registrationScriptCommand("script", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("script", "print a layout schema's upgrade script");
    auto args = std::make_shared<ScriptArguments>();
    cmd->add_flag("--enterprise", args->enterprise, "the enterprise schema instead of the personal one");
    cmd->add_option("--from", args->from, "the layout version to start from (default 0)");
    cmd->callback([&ctx, status, args] { *status = runScript(ctx, *args); });
});

} // namespace
} // namespace orlctl
