// orlctl manifest check FILE: parses a migration manifest and prints its actions, one
// description a line, or its error. --json prints {"actions": [actionJSON...]}.
#include "Command.h"

#include <orl/ORLContainerUpgradeScript.h>
#include <orl/Path.h>
#include <orl/URL.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

int runManifestCheck(const Context &ctx, const std::string &file) {
    std::string path = file;
    // A name that does not start with a slash is joined to the working directory, because the URL
    // below is built from a file path: "m.plist" given in /work becomes /work/m.plist. An absolute
    // path is used unchanged.
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) path = orl::path::appendingComponent(cwd, path);
    }
    ErrorRef error;
    auto script = ORLContainerUpgradeScript::scriptWithContentsOfMigrationManifestAtURL(
        orl::URL::fileURLWithPath(path), &error);
    // A manifest that yields no script ends here, before anything is printed, so a failure never
    // leaves a partial list of actions on the output.
    if (!script) return reportError(error);
    json actions = json::array();
    for (const auto &action : script->actions())
        actions.push_back(actionJSON(*action));
    if (ctx.json)
        printJSON(json{{"actions", actions}});
    else
        for (const auto &action : script->actions())
            printLine(action->description());
    return kExitOK;
}

Registration registrationManifestCheckCommand("manifest", [](CLI::App &app, Context &ctx, int *status) {
    auto &group = commandGroup(app, "manifest", "migration manifests");
    auto *cmd = group.add_subcommand("check", "parse a migration manifest and print its actions");
    // CLI11 fills this string while it parses, after this lambda has returned. The callback
    // therefore holds a share of it, and ctx and status must outlive the parse too.
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "the manifest")->required();
    cmd->callback([&ctx, status, file] { *status = runManifestCheck(ctx, *file); });
});

} // namespace
} // namespace orlctl
