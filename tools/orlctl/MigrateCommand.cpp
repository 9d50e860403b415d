// orlctl migrate --app APP [--ignore-migration-failures]: runs the migration that creating the
// application's container skipped because its signer was not trusted then (the container's
// "MigrationState" is "skipped"), once the signer is trusted and the container's access-control
// list allows the bundle. The migration runs once: afterwards the state is gone, and a second call
// prints "nothing to migrate: ...". Output as `orlctl create` prints it.
#include "Command.h"
#include "ProgressLine.h"

#include <orl/CodeIdentity.h>
#include <orl/HostFileManager.h>
#include <orl/LaunchCheck.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ORLMutableContainer.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>

namespace orlctl {
namespace {

int runMigrate(const Context &ctx, const std::string &app, bool ignoreFailures) {
    const std::optional<std::string> home =
        ctx.home ? ctx.home : std::optional<std::string>(orl::processHomeDirectory());
    ErrorRef error;
    try {
        auto identity = StaticCodeIdentity::createValidatedWithURL(orl::URL::fileURLWithPath(app), &error);
        if (!identity) return reportError(error);
        auto container = ORLMutableContainer::containerForCodeIdentity(identity, home, &error);
        if (!container) return reportError(error);
        if (!orl::checkContainerAllowsCode(*container, *identity, &error)) return reportError(error);
        if (container->migrationState() != std::optional<std::string>(kORLContainerMigrationStateSkipped)) {
            if (ctx.json)
                printJSON(nlohmann::ordered_json{{"containerPath", container->containerPath()},
                                                 {"migrated", nlohmann::ordered_json::array()},
                                                 {"nothingToMigrate", true}});
            else
                std::printf("nothing to migrate: the migration into %s ran when it was created\n",
                            container->containerPath().c_str());
            return kExitOK;
        }
        std::vector<ORLContainerActionRef> plan;
        if (auto script = container->migrationScript()) plan = script->actions();
        std::vector<std::string> descriptions;
        descriptions.reserve(plan.size());
        for (const auto &action : plan)
            descriptions.push_back(action->description());
        ProgressLine progress(ctx, descriptions);
        const bool ok = container->runSkippedMigration(ignoreFailures, &progress, &error);
        progress.clear();
        if (!ok) return reportError(error);
        return printMigration(ctx, *container, progress, plan, app, ignoreFailures);
    } catch (const orl::HostException &e) {
        return reportFailure(e.reason());
    }
}

Registration registrationMigrateCommand("migrate", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("migrate", "run the migration that creating a container skipped");
    auto bundle = std::make_shared<std::string>();
    auto ignore = std::make_shared<bool>(false);
    cmd->add_option("--app", *bundle, "the application bundle")->required();
    cmd->add_flag("--ignore-migration-failures", *ignore, "go on when a migration action fails");
    cmd->callback([&ctx, status, bundle, ignore] { *status = runMigrate(ctx, *bundle, *ignore); });
});

} // namespace
} // namespace orlctl
