// orlctl resolve SPEC (--app APP | --signing-id ID): evaluates a path specification against the
// application's writable container, the way the container's actions do, and prints where it
// leads. The container must exist (it is opened, not created); opening repairs the owner's access
// to the container's folders and nothing else is changed.
//
// Output: the absolute path, then where an action would act on it: "real home: PATH" for a
// specification that names the real home ("${realhome}", any case), which actions leave where it
// is; "container: PATH" when the path, moved from the home directory into the data directory,
// lies inside the container directory; else "outside the container: PATH" (an absolute path
// elsewhere, the temporary directory). --json prints {"path": ..., "realHome" | "container" |
// "outside": ...}.
#include "Command.h"
#include "OpenMutableContainer.h"

#include <orl/CodeIdentity.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>
#include <orl/URL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

struct ResolveArguments {
    std::string specification;
    std::string app;
    std::string signingId;
};

bool namesRealHome(std::string specification) {
    std::transform(specification.begin(), specification.end(), specification.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return specification.find("${realhome}") != std::string::npos;
}

int runResolve(const Context &ctx, const ResolveArguments &args) {
    int status = kExitOK;
    if (!args.app.empty() && !requireBundle(args.app, &status)) return status;
    ErrorRef error;
    std::shared_ptr<ORLMutableContainer> container;
    try {
        container = openMutableContainer(ctx, args.app, args.signingId, &error);
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!container)
        return reportOpenFailure(error, args.app.empty() ? containerPathForSigningId(ctx, args.signingId)
                                                         : containerPathForBundle(ctx, args.app));

    ORLContainerFileManager fileManager(container);
    auto url = container->evaluatePathSpecification(args.specification, fileManager, &error);
    if (!url) return reportError(error);

    const bool realHome = namesRealHome(args.specification);
    const std::string actsOn = realHome ? url->path() : container->rebasedFileURL(*url).path();
    const bool inside = !realHome && !container->containerPath().empty() &&
                        orl::path::isAtOrUnder(actsOn, container->containerPath());
    const char *key = realHome ? "realHome" : inside ? "container" : "outside";
    const char *label = realHome ? "real home" : inside ? "container" : "outside the container";
    if (ctx.json) {
        json out{{"path", url->path()}, {key, actsOn}};
        printJSON(out);
    } else {
        std::printf("%s\n%s: %s\n", oneLine(url->path()).c_str(), label, oneLine(actsOn).c_str());
    }
    return kExitOK;
}

Registration registrationResolveCommand("resolve", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd =
        app.add_subcommand("resolve", "evaluate a path specification against an application's container");
    auto args = std::make_shared<ResolveArguments>();
    cmd->add_option("SPEC", args->specification, "the path specification, e.g. '${library}/Preferences'")
        ->required();
    auto *target = cmd->add_option_group("application", "whose container");
    target->add_option("--app", args->app, "an application bundle");
    target->add_option("--signing-id", args->signingId, "a signing identifier");
    target->require_option(1);
    cmd->callback([&ctx, status, args] { *status = runResolve(ctx, *args); });
});

} // namespace
} // namespace orlctl
