// orlctl check-bundle-id ID: says whether a bundle identifier passes the library's sanity check
// (no illegal, newline or control characters and none of $ { } * ? % ' " /).
#include "Command.h"

#include <orl/ORLBundleIdPassesSanityCheck.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

int runBundleIdCheck(const Context &ctx, const std::string &bundleId) {
    ErrorRef error;
    if (!ORLBundleIdPassesSanityCheck(bundleId, &error)) return reportError(error);
    if (ctx.json) {
        nlohmann::json out{{"bundleId", bundleId}, {"ok", true}};
        printJSON(out);
    } else {
        std::puts("ok");
    }
    return kExitOK;
}

Registration registrationCheckBundleIdCommand("check-bundle-id", [](CLI::App &app, Context &ctx,
                                                                    int *status) {
    auto *cmd = app.add_subcommand("check-bundle-id", "check a bundle identifier for forbidden characters");
    auto bundleId = std::make_shared<std::string>();
    cmd->add_option("ID", *bundleId, "the bundle identifier")->required();
    cmd->callback([&ctx, status, bundleId] { *status = runBundleIdCheck(ctx, *bundleId); });
});

} // namespace
} // namespace orlctl
