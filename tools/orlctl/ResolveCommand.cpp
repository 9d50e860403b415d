// orlctl resolve SPEC (--app APP | --signing-id ID): evaluates a path specification against the
// application's writable container, the way the container's actions do, and prints where it
// leads. The container must exist (it is opened, not created); opening repairs the owner's access
// to the container's folders and nothing else is changed.
//
// Output: the absolute path, then where an action would act on it: "container: PATH" (the path
// moved from the home directory into the data directory), or "real home: PATH" for a
// specification that names the real home ("${realhome}", any case), which actions leave where it
// is. --json prints {"path": ..., "container": ...} or {"path": ..., "realHome": ...}.
#include "Command.h"

#include <orl/CodeIdentity.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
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

// The writable container of the application bundle or signing identifier; null with the error.
std::shared_ptr<ORLMutableContainer> openContainer(const Context &ctx, const ResolveArguments &args,
                                                   ErrorRef *error) {
    const std::string home = ctx.home ? *ctx.home : orl::processHomeDirectory();
    if (!args.app.empty()) {
        CodeIdentityRef identity =
            StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(args.app), error);
        if (!identity) return nullptr;
        auto url = ORLContainer::containerURLForCodeIdentity(identity, home, error);
        if (!url) return nullptr;
        return ORLMutableContainer::containerAtPath(home, url->path(), identity, error);
    }
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(
        args.signingId, ORLContainer::currentPersonaOrHomeDirectoryOverride(home));
    return ORLMutableContainer::containerAtPath(home, url ? url->path() : std::string(), nullptr, error);
}

int runResolve(const Context &ctx, const ResolveArguments &args) {
    int status = kExitOK;
    if (!args.app.empty() && !requireBundle(args.app, &status)) return status;
    ErrorRef error;
    std::shared_ptr<ORLMutableContainer> container;
    try {
        container = openContainer(ctx, args, &error);
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!container) return reportError(error);

    ORLContainerFileManager fileManager(container);
    auto url = container->evaluatePathSpecification(args.specification, fileManager, &error);
    if (!url) return reportError(error);

    const bool realHome = namesRealHome(args.specification);
    const std::string actsOn = realHome ? url->path() : container->rebasedFileURL(*url).path();
    if (ctx.json) {
        json out{{"path", url->path()}, {realHome ? "realHome" : "container", actsOn}};
        printJSON(out);
    } else {
        std::printf("%s\n%s: %s\n", oneLine(url->path()).c_str(), realHome ? "real home" : "container",
                    oneLine(actsOn).c_str());
    }
    return kExitOK;
}

Registration reg([](CLI::App &app, Context &ctx, int *status) {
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
