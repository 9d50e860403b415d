// orlctl script [--enterprise] [--from VERSION]: prints the upgrade script that the personal (or
// enterprise) layout schema gives from VERSION (default 0) to its current version, one action
// description a line. --json prints {"from": V, "to": CURRENT, "actions": [actionJSON...]}. VERSION
// is a decimal number no greater than the current version; anything else is a usage error.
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
    std::string from = "0";
};

// VERSION as a number: decimal digits only, at most `current`.
std::optional<uint64_t> parseVersion(const std::string &text, uint64_t current) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const uint64_t value = std::stoull(text);
    if (value > current) return std::nullopt;
    return value;
}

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
    const uint64_t current = schema->currentVersion();
    const auto from = parseVersion(args.from, current);
    if (!from)
        return reportUsage("script: --from must be a layout version from 0 to " + std::to_string(current) +
                           ", not \"" + args.from + "\"");
    ErrorRef error;
    auto script = schema->upgradeScriptFromSchemaVersion(*from, &error);
    if (!script) return reportError(error);
    if (ctx.json) {
        json actions = json::array();
        for (const auto &action : script->actions())
            actions.push_back(actionJSON(*action));
        printJSON(json{{"from", *from}, {"to", current}, {"actions", actions}});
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
