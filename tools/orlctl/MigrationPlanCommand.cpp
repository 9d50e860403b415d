// orlctl migration plan --app APP: prints, without running or writing anything, the migration
// script that creating the application's container would run: one action description a line,
// in order; "no migration: <reason>" when it has nothing to do; the error when the script cannot
// be built (an untrusted or malformed manifest, say). When the signer trust store does not trust
// the bundle's signer for its identifier, creation migrates nothing: the script is still printed,
// followed by "not run by creation: <reason>". --json prints {"actions": [actionJSON...]}, and
// "notRunBecause": <reason> in that case. A bundle that is not there is "no application bundle
// at PATH".
#include "Command.h"

#include <orl/HostFileManager.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ORLMutableContainer.h>
#include <orl/SignerTrustStore.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

int runPlan(const Context &ctx, const std::string &app) {
    int status = kExitOK;
    if (!requireBundle(app, &status)) return status;
    const std::optional<std::string> home =
        ctx.home ? ctx.home : std::optional<std::string>(orl::processHomeDirectory());
    ErrorRef error;
    try {
        // A fake container has the paths and owner of the one creation would make; nothing is written.
        auto container = ORLMutableContainer::containerForApplicationAtURL(
            orl::URL::fileURLWithPath(app), home, ORLMutableContainerOptionFake, &error);
        if (!container) return reportError(error);
        auto script = container->migrationScript(&error);
        if (!script) return reportError(error);
        json actions = json::array();
        for (const auto &action : script->actions())
            actions.push_back(actionJSON(*action));
        const orl::SignerTrust trust =
            orl::SignerTrustStore::loadDefault()->trustForMigration(*container->ownerCode());
        if (trust.undecided) return reportError(trust.undecided);
        if (ctx.json) {
            json out{{"actions", actions}};
            if (!trust.trusted) out["notRunBecause"] = trust.reason;
            if (trust.trusted && !trust.bundleIdentifierTrusted)
                out["preferencesNotRunBecause"] = trust.bundleIdentifierReason;
            printJSON(out);
        } else if (actions.empty()) {
            std::printf("no migration: no preferences, autosaved documents or manifest items to move\n");
        } else {
            for (const auto &action : script->actions())
                printLine(action->description());
        }
        if (!ctx.json && !trust.trusted)
            std::printf("not run by creation: %s\n", oneLine(trust.reason).c_str());
        if (!ctx.json && trust.trusted && !trust.bundleIdentifierTrusted)
            std::printf("not run by creation: preferences and autosaved documents: %s\n",
                        oneLine(trust.bundleIdentifierReason).c_str());
    } catch (const orl::HostException &e) {
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    return kExitOK;
}

Registration registrationMigrationPlanCommand("migration", [](CLI::App &app, Context &ctx, int *status) {
    auto &group = commandGroup(app, "migration", "the migration of an application's data into its container");
    auto *cmd = group.add_subcommand("plan", "print the migration script that creation would run");
    auto bundle = std::make_shared<std::string>();
    cmd->add_option("--app", *bundle, "the application bundle")->required();
    cmd->callback([&ctx, status, bundle] { *status = runPlan(ctx, *bundle); });
});

} // namespace
} // namespace orlctl
