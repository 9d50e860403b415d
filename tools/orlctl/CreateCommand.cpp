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
// container whose creation was cut short is finished the same way. When the signer trust store
// does not trust the bundle's signer for its identifier, nothing is migrated and the line is
// "not migrated: <reason>" and how to migrate later (orlctl migrate). When the bundle identifier
// is not one the signer is trusted for, "not migrated: preferences and autosaved documents:
// <reason>". An existing container prints "container exists: <path>", and when its migration was
// skipped the reason and the migrate command. --json prints {"containerPath", "created",
// "migrated": [item...], "failed": [item...], "archived": [item...]}: each migrated or failed item
// the action's fields (actionJSON: "action", "source", "destination") with "result" ("migrated"
// or "failed") and for a failure "reason" and "error" (errorJSON, when the failure has an error
// object); "migrationSkipped": <reason> when the migration did not run, "preferencesSkipped":
// <reason> when those were left out. Each item that the layout or the migration moved into the
// archive is printed as "archived <item> -> <place>" (--json: archivedJSON). A bundle that is not
// there is "no application bundle at PATH".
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
#include <nlohmann/json.hpp>

namespace orlctl {

using json = nlohmann::ordered_json;

int printMigration(const Context &ctx, const ORLMutableContainer &container, const ProgressLine &progress,
                   const std::vector<ORLContainerActionRef> &plan, const std::string &app,
                   bool ignoreFailures) {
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
    for (const auto &f : container.migrationFailures()) {
        json item = itemFor(f.action);
        item["result"] = "failed";
        item["reason"] = f.reason;
        if (f.error) item["error"] = errorJSON(f.error);
        failed.push_back(item);
        failedText.emplace_back(f.action, f.reason);
    }
    const auto &skipped = container.migrationSkippedReason();
    const auto &homeFiles = container.homeFilesSkippedReason();
    const int status = failed.empty() || ignoreFailures ? kExitOK : kExitError;
    if (ctx.json) {
        json out{{"containerPath", container.containerPath()},
                 {"created", container.isNewlyCreatedContainer()},
                 {"migrated", migrated},
                 {"failed", failed}};
        if (skipped) out["migrationSkipped"] = *skipped;
        if (homeFiles) out["preferencesSkipped"] = *homeFiles;
        out["archived"] = archivedJSON(progress.archived());
        printJSON(out);
        return status;
    }
    std::printf("container: %s\n", quote(container.containerPath()).c_str());
    if (skipped) {
        std::printf("not migrated: %s\n", quote(*skipped).c_str());
        std::printf("once the signer is trusted, `orlctl migrate --app %s` migrates the data\n",
                    quote(app).c_str());
    } else if (migrated.empty() && failed.empty()) {
        std::printf("migrated: nothing\n");
    }
    if (homeFiles)
        std::printf("not migrated: preferences and autosaved documents: %s\n", quote(*homeFiles).c_str());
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
}

namespace {

std::vector<ORLContainerActionRef> planFor(const CodeIdentityRef &identity,
                                           const std::optional<std::string> &home) {
    auto fake = ORLMutableContainer::containerForCodeIdentity(identity, home, ORLMutableContainerOptionFake);
    if (!fake) return {};
    auto script = fake->migrationScript();
    return script ? script->actions() : std::vector<ORLContainerActionRef>{};
}

// Prints that `existing` is already there: why its migration waits, or that it is not this
// application's (an impostor that came first).
int printExists(const Context &ctx, const ORLMutableContainer &existing, const CodeIdentityRef &identity,
                const std::string &app) {
    const auto state = existing.migrationState();
    const bool skipped = state == std::optional<std::string>(kORLContainerMigrationStateSkipped);
    const orl::PlistValue *why = existing.metadata().find(kORLContainerMigrationSkippedReasonKey);
    const std::string reason = why && why->asString() ? *why->asString() : std::string("unknown");
    auto code = std::dynamic_pointer_cast<const StaticCodeIdentity>(identity);
    const std::string refused = code ? orl::whyContainerRefusesCode(existing, *code) : std::string();
    if (ctx.json) {
        json out{{"containerPath", existing.containerPath()}, {"created", false}};
        if (skipped) out["migrationSkipped"] = reason;
        if (!refused.empty()) out["refusedBecause"] = refused;
        printJSON(out);
    } else {
        std::printf("container exists: %s\n", quote(existing.containerPath()).c_str());
        if (!refused.empty())
            std::printf("the container does not allow this application: %s\n", quote(refused).c_str());
        else if (skipped)
            std::printf("migration skipped when it was created: %s; once the signer is trusted, "
                        "`orlctl migrate --app %s` migrates the data\n",
                        quote(reason).c_str(), quote(app).c_str());
    }
    return kExitOK;
}

int runCreate(const Context &ctx, const std::string &app, bool ignoreFailures) {
    int bundleStatus = kExitOK;
    if (!requireBundle(app, &bundleStatus)) return bundleStatus;
    const orl::URL bundle = orl::URL::fileURLWithPath(app);
    const std::optional<std::string> home =
        ctx.home ? ctx.home : std::optional<std::string>(orl::processHomeDirectory());
    ErrorRef error;
    try {
        // The bundle is read and validated once; every step below uses that validation. A bundle
        // that cannot be read says so.
        ErrorRef identityError;
        const CodeIdentityRef identity = StaticCodeIdentity::createValidatedWithURL(bundle, &identityError);
        if (!identity && identityError &&
            identityError->isDomain(orl::kCodeSigningErrorDomain, orl::kCodeSigningErrorIO))
            return reportError(identityError);
        // A container whose creation did not finish is finished by the creation below.
        if (auto existing = ORLMutableContainer::containerForCodeIdentity(identity, home, nullptr);
            existing &&
            existing->migrationState() != std::optional<std::string>(kORLContainerMigrationStatePending))
            return printExists(ctx, *existing, identity, app);
        const std::vector<ORLContainerActionRef> plan = planFor(identity, home);
        std::vector<std::string> descriptions;
        descriptions.reserve(plan.size());
        for (const auto &action : plan)
            descriptions.push_back(action->description());
        ProgressLine progress(ctx, descriptions);
        auto options = ORLMutableContainerOptionCreate;
        if (ignoreFailures) options |= ORLMutableContainerOptionIgnoreMigrationFailures;
        auto container =
            ORLMutableContainer::containerForCodeIdentity(identity, home, options, progress, &error);
        progress.clear();
        if (!container) return reportError(error);
        // Another process created it while this one waited for the container's lock.
        if (!container->isNewlyCreatedContainer()) return printExists(ctx, *container, identity, app);
        return printMigration(ctx, *container, progress, plan, app, ignoreFailures);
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
