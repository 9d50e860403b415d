// orlctl path SIGNING-ID: prints where the container of a signing identifier lives: under the
// enterprise persona's volume when the process runs as one, else under --home, else under the
// user's home directory. It only computes; neither the home nor the container need exist.
//
// An argument that names an application bundle (an existing directory, or a name ending in ".app":
// see namesBundle) is taken as `--app` would take it.
//
// orlctl path --app APP: prints where the container of the application bundle APP lives (the
// bundle must be signed and sandboxed; its signing identifier names the container), in the
// persona volume, else --home, else the user's home directory.
#include "Command.h"

#include <orl/ORLContainer.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

int printPath(const Context &ctx, const std::string &path) {
    if (ctx.json)
        printJSON(nlohmann::json{{"containerPath", path}});
    else
        printLine(path);
    return kExitOK;
}

int runPath(const Context &ctx, const std::string &signingId) {
    std::optional<std::string> base = ctx.home ? ORLContainer::currentPersonaOrHomeDirectoryOverride(ctx.home)
                                               : ORLContainer::currentPersonaOrHomeDirectory();
    if (signingId.empty())
        return reportFailure("no container location: the signing identifier is empty",
                             kToolErrorNoContainerLocation);
    if (!base || base->empty())
        return reportFailure("no container location: no home directory is known",
                             kToolErrorNoContainerLocation);
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(signingId, base);
    if (!url)
        return reportFailure("no container location for \"" + signingId + "\"",
                             kToolErrorNoContainerLocation);
    return printPath(ctx, url->path());
}

int runAppPath(const Context &ctx, const std::string &app) {
    int status = kExitOK;
    if (!requireBundle(app, &status)) return status;
    ErrorRef error;
    orl::URL bundle = orl::URL::fileURLWithPath(app);
    auto url = ctx.home ? ORLContainer::containerURLForApplicationAtURL(bundle, ctx.home, &error)
                        : ORLContainer::containerURLForApplicationAtURL(bundle, &error);
    if (!url) {
        if (error) return reportError(error);
        return reportFailure("no container location for " + app, kToolErrorNoContainerLocation);
    }
    return printPath(ctx, url->path());
}

Registration registrationPathCommand("path", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd =
        app.add_subcommand("path", "print the container directory of a signing identifier or application");
    auto signingId = std::make_shared<std::string>();
    auto bundle = std::make_shared<std::string>();
    auto *idOption = cmd->add_option("SIGNING-ID", *signingId,
                                     "the application's signing identifier (or an application bundle)");
    auto *appOption =
        cmd->add_option("--app", *bundle, "an application bundle instead of a signing identifier");
    idOption->excludes(appOption);
    // Exactly one of the two.
    cmd->require_option(1);
    cmd->callback([&ctx, status, signingId, bundle, appOption] {
        if (appOption->count())
            *status = runAppPath(ctx, *bundle);
        else
            *status = namesBundle(*signingId) ? runAppPath(ctx, *signingId) : runPath(ctx, *signingId);
    });
});

} // namespace
} // namespace orlctl
