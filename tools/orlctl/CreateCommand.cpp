// orlctl create --app APP [--ignore-migration-failures]: creates the container of the application
// bundle APP (for --home or the user's home), laying it out and migrating the application's data
// from that home, and prints the container path and what was migrated. When the container
// already opens, it says so and changes nothing.
//
// Text output: "container: <path>", then "migrated: <action>" for each migration action that
// succeeded and "not migrated: <action>: <reason>" for each that did not (a move the action
// tolerated, or with --ignore-migration-failures an action that failed), or "migrated:
// nothing". Any "not migrated" line exits 1 unless --ignore-migration-failures; the container
// then stays pending ("MigrationState"), and the next create runs the migration again. A
// container whose creation was cut short is finished the same way. When the signer trust store does not
// trust the bundle's signer for its identifier, nothing is migrated and the line is
// "not migrated: <reason>". An existing container prints "container exists: <path>". --json
// prints {"containerPath", "created", "migrated": [item...], "failed": [item...], "archived":
// [item...]}: each migrated or failed item the action's fields (actionJSON: "action", "source",
// "destination") with "result" ("migrated" or "failed") and for a failure "reason" and "error"
// (errorJSON, when the failure has an error object), and "migrationSkipped": <reason> when the
// migration did not run. Each item that the layout or the migration moved into the archive is
// printed as "archived <item> -> <place>" (--json: archivedJSON). A bundle that is not there is
// "no application bundle at PATH".
#include "Command.h"
#include "ProgressLine.h"

#include <orl/HostFileManager.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ORLMutableContainer.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

std::vector<ORLContainerActionRef> planFor(const orl::URL &bundle, const std::optional<std::string> &home) {
    auto fake =
        ORLMutableContainer::containerForApplicationAtURL(bundle, home, ORLMutableContainerOptionFake);
    if (!fake) return {};
    auto script = fake->migrationScript();
    return script ? script->actions() : std::vector<ORLContainerActionRef>{};
}

int runCreate(const Context &ctx, const std::string &app, bool ignoreFailures) {
    int bundleStatus = kExitOK;
    if (!requireBundle(app, &bundleStatus)) return bundleStatus;
    const orl::URL bundle = orl::URL::fileURLWithPath(app);
    const std::optional<std::string> home =
        ctx.home ? ctx.home : std::optional<std::string>(orl::processHomeDirectory());
    ErrorRef error;
    auto exists = [&ctx](const ORLMutableContainer &c) {
        if (ctx.json)
            printJSON(json{{"containerPath", c.containerPath()}, {"created", false}});
        else
            std::printf("container exists: %s\n", quote(c.containerPath()).c_str());
        return kExitOK;
    };
    try {
        // A container whose creation did not finish is finished by the creation below.
        if (auto existing = ORLMutableContainer::containerForApplicationAtURL(bundle, home, nullptr);
            existing && existing->migrationState() != kORLContainerMigrationStatePending)
            return exists(*existing);
        const std::vector<ORLContainerActionRef> plan = planFor(bundle, home);
        std::vector<std::string> descriptions;
        descriptions.reserve(plan.size());
        for (const auto &action : plan)
            descriptions.push_back(action->description());
        ProgressLine progress(ctx, descriptions);
        auto options = ORLMutableContainerOptionCreate;
        if (ignoreFailures) options |= ORLMutableContainerOptionIgnoreMigrationFailures;
        auto container =
            ORLMutableContainer::containerForApplicationAtURL(bundle, home, options, progress, &error);
        progress.clear();
        if (!container) return reportError(error);
        // Another process created it while this one waited for the container's lock.
        if (!container->isNewlyCreatedContainer()) return exists(*container);

        json migrated = json::array(), failed = json::array();
        // Each item's fields come from the planned action of the same description.
        const auto itemFor = [&plan](const std::string &description) {
            for (const auto &action : plan)
                if (action->description() == description) return actionJSON(*action);
            return json{{"action", description}};
        };
        std::vector<std::pair<std::string, std::string>> migratedText, failedText;
        for (const auto &f : progress.finished()) {
            if (!f.migration || !f.succeeded) continue;
            json item = itemFor(f.description);
            item["result"] = "migrated";
            migrated.push_back(item);
            migratedText.emplace_back(f.description, "");
        }
        for (const auto &f : container->migrationFailures()) {
            json item = itemFor(f.action);
            item["result"] = "failed";
            item["reason"] = f.reason;
            if (f.error) item["error"] = errorJSON(f.error);
            failed.push_back(item);
            failedText.emplace_back(f.action, f.reason);
        }
        const auto &skipped = container->migrationSkippedReason();
        const int status = failed.empty() || ignoreFailures ? kExitOK : kExitError;
        if (ctx.json) {
            json out{{"containerPath", container->containerPath()},
                     {"created", true},
                     {"migrated", migrated},
                     {"failed", failed}};
            if (skipped) out["migrationSkipped"] = *skipped;
            out["archived"] = archivedJSON(progress.archived());
            printJSON(out);
            return status;
        }
        std::printf("container: %s\n", quote(container->containerPath()).c_str());
        if (skipped)
            std::printf("not migrated: %s\n", quote(*skipped).c_str());
        else if (migrated.empty() && failed.empty())
            std::printf("migrated: nothing\n");
        for (const auto &[action, unused] : migratedText)
            std::printf("migrated: %s\n", quote(action).c_str());
        for (const auto &[action, why] : failedText)
            std::printf("not migrated: %s: %s\n", quote(action).c_str(), quote(why).c_str());
        progress.printArchived();
        if (status != kExitOK) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "orlctl: %zu migration action(s) did not finish; run create again to retry "
                         "them (or pass --ignore-migration-failures)\n",
                         failed.size());
        }
        return status;
    } catch (const orl::HostException &e) {
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
}

Registration registrationCreateCommand("create", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("create", "create an application's container, migrating its data");
    auto bundle = std::make_shared<std::string>();
    auto ignore = std::make_shared<bool>(false);
    cmd->add_option("--app", *bundle, "the application bundle")->required();
    cmd->add_flag("--ignore-migration-failures", *ignore, "go on when a migration action fails");
    cmd->callback([&ctx, status, bundle, ignore] { *status = runCreate(ctx, *bundle, *ignore); });
});

} // namespace
} // namespace orlctl
