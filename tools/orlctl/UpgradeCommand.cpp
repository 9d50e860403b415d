// orlctl upgrade (--app APP | SIGNING-ID): upgrades an existing container to its schema's current
// version and prints "version: <before> -> <after>". With --app the container of the application
// bundle (for --home or the user's home), which the container's access-control list must allow;
// with a signing identifier its container in the persona volume, else --home, else the user's
// home, opened by its path (without an owner, so a layout step that needs the application's
// identifiers fails). Never creates a container.
// Each item the upgrade moved into the archive is printed before, as "archived <item> -> <place>".
// --json prints {"containerPath", "from", "to", "archived": [archivedJSON...]}. A bundle that is
// not there is "no application bundle at PATH", a container that is not there "no such
// container: PATH" (exit 3).
#include "Command.h"
#include "ProgressLine.h"

#include <orl/CodeIdentity.h>
#include <orl/HostFileManager.h>
#include <orl/LaunchCheck.h>
#include <orl/ORLMutableContainer.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

int runUpgrade(const Context &ctx, const std::string &app, const std::string &signingId) {
    int status = kExitOK;
    if (!app.empty() && !requireBundle(app, &status)) return status;
    const std::optional<std::string> home =
        ctx.home ? ctx.home : std::optional<std::string>(orl::processHomeDirectory());
    ErrorRef error;
    try {
        std::shared_ptr<ORLMutableContainer> container;
        if (!app.empty()) {
            auto identity =
                StaticCodeIdentity::createValidatedWithURL(orl::URL::fileURLWithPath(app), &error);
            if (!identity) return reportError(error);
            container = ORLMutableContainer::containerForCodeIdentity(identity, home, &error);
            if (container && !orl::checkContainerAllowsCode(*container, *identity, &error))
                return reportError(error);
        } else {
            // The container in the home given (as info finds it), opened by its path.
            auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(
                signingId, ORLContainer::currentPersonaOrHomeDirectoryOverride(home));
            container = ORLMutableContainer::containerAtPath(home, url ? url->path() : std::string(), nullptr,
                                                             &error);
        }
        if (!container)
            return reportOpenFailure(error, app.empty() ? containerPathForSigningId(ctx, signingId)
                                                        : containerPathForBundle(ctx, app));
        const uint64_t from = container->version();
        ProgressLine progress(ctx, {});
        const bool ok = container->upgradeAndReturnError(progress, &error);
        progress.clear();
        if (!ok) return reportError(error);
        if (ctx.json) {
            printJSON(json{{"containerPath", container->containerPath()},
                           {"from", from},
                           {"to", container->version()},
                           {"archived", archivedJSON(progress.archived())}});
        } else {
            progress.printArchived();
            std::printf("version: %llu -> %llu\n", static_cast<unsigned long long>(from),
                        static_cast<unsigned long long>(container->version()));
        }
    } catch (const orl::HostException &e) {
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    return kExitOK;
}

Registration registrationUpgradeCommand("upgrade", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("upgrade", "upgrade an existing container to the current schema version");
    auto bundle = std::make_shared<std::string>();
    auto signingId = std::make_shared<std::string>();
    auto *appOption = cmd->add_option("--app", *bundle, "the application bundle");
    cmd->add_option("SIGNING-ID", *signingId, "a signing identifier")->excludes(appOption);
    cmd->callback([&ctx, status, bundle, signingId] {
        if (bundle->empty() == signingId->empty()) {
            *status = reportUsage("upgrade: give --app APP or a SIGNING-ID");
            return;
        }
        *status = runUpgrade(ctx, *bundle, *signingId);
    });
});

} // namespace
} // namespace orlctl
