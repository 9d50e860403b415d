// orlctl path SIGNING-ID: prints where the container of a signing identifier lives: under the
// enterprise persona's volume when the process runs as one, else under --home, else under the
// user's home directory. It only computes; neither the home nor the container need exist.
#include "Command.h"

#include <orl/ORLContainer.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

int runPath(const Context &ctx, const std::string &signingId) {
    std::optional<std::string> base = ctx.home ? ORLContainer::currentPersonaOrHomeDirectoryOverride(ctx.home)
                                               : ORLContainer::currentPersonaOrHomeDirectory();
    if (signingId.empty()) return reportFailure("no container location: the signing identifier is empty");
    if (!base || base->empty()) return reportFailure("no container location: no home directory is known");
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(signingId, base);
    if (!url) return reportFailure("no container location for \"" + signingId + "\"");

    if (ctx.json) {
        nlohmann::json out{{"containerPath", url->path()}};
        std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        std::puts(url->path().c_str());
    }
    return kExitOK;
}

Registration reg([](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("path", "print the container directory of a signing identifier");
    auto signingId = std::make_shared<std::string>();
    cmd->add_option("SIGNING-ID", *signingId, "the application's signing identifier")->required();
    cmd->callback([&ctx, status, signingId] { *status = runPath(ctx, *signingId); });
});

} // namespace
} // namespace orlctl
