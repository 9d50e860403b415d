// orlctl perform (--app APP | --signing-id ID) NAME [ARG...]: makes one action from an action
// entry (the name and arguments of a schema script's step) and performs it on the application's
// existing writable container through a container file manager. The container is opened, not
// created; opening repairs the owner's access to the container's folders.
//
// Output: the action's description, then each item the action moved into the container's archive
// ("archived <item> -> <place in the archive>"), then "ok". A failing action exits 1 with the
// error line; an unknown name or a missing argument is the parser's error. --json prints
// {"action": actionJSON with "result", "archived": [{"action": "archive", "source", "destination",
// "result": "archived"}...]}. A bundle that is not there is "no application bundle at PATH", a
// container that is not there "no such container: PATH" (exit 3).
#include "Command.h"
#include "OpenMutableContainer.h"

#include <orl/CodeIdentity.h>
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

struct PerformArguments {
    std::string app;
    std::string signingId;
    std::string name;
    std::vector<std::string> arguments;
};

// A container file manager that notes every move into the container's archive folder.
class ArchiveRecordingFileManager : public ORLContainerFileManager {
  public:
    ArchiveRecordingFileManager(std::shared_ptr<const ORLContainer> container, std::string archiveFolder)
        : ORLContainerFileManager(std::move(container)), _archiveFolder(std::move(archiveFolder)) {}

    using ORLContainerFileManager::moveItem;
    using ORLContainerFileManager::moveItemAt;
    bool moveItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override {
        bool moved = ORLContainerFileManager::moveItem(src, dst, error);
        if (moved) note(src, dst);
        return moved;
    }
    bool moveItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr) override {
        bool moved = ORLContainerFileManager::moveItemAt(src, dst, error);
        if (moved) note(src.path, dst.path);
        return moved;
    }

    std::vector<std::pair<std::string, std::string>> archived;

  private:
    void note(const std::string &src, const std::string &dst) {
        if (!_archiveFolder.empty() && orl::path::isAtOrUnder(dst, _archiveFolder))
            archived.emplace_back(src, dst);
    }
    std::string _archiveFolder;
};

int runPerform(const Context &ctx, const PerformArguments &args) {
    int status = kExitOK;
    if (!args.app.empty() && !requireBundle(args.app, &status)) return status;
    ErrorRef error;
    auto action = ORLContainerAction::actionWithName(args.name, args.arguments, &error);
    if (!action) return reportError(error);

    std::shared_ptr<ORLMutableContainer> container;
    try {
        container = openMutableContainer(ctx, args.app, args.signingId, &error);
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!container)
        return reportOpenFailure(error, args.app.empty() ? containerPathForSigningId(ctx, args.signingId)
                                                         : containerPathForBundle(ctx, args.app));

    auto archive = container->backupURL();
    ArchiveRecordingFileManager fileManager(container, archive ? archive->path() : std::string());
    if (!ctx.json) std::printf("%s\n", oneLine(action->description()).c_str());
    const bool ok = action->performWithContainer(*container, fileManager, &error);
    if (ctx.json) {
        json archived = json::array();
        for (const auto &[from, to] : fileManager.archived)
            archived.push_back(
                {{"action", "archive"}, {"source", from}, {"destination", to}, {"result", "archived"}});
        if (ok) {
            json performed = actionJSON(*action);
            performed["result"] = "done";
            printJSON(json{{"action", performed}, {"archived", archived}});
        }
    } else {
        for (const auto &[from, to] : fileManager.archived)
            std::printf("archived %s -> %s\n", oneLine(from).c_str(), oneLine(to).c_str());
    }
    if (!ok) return reportError(error);
    if (!ctx.json) std::puts("ok");
    return kExitOK;
}

Registration registrationPerformCommand("perform", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("perform", "perform one action entry on an application's container");
    auto args = std::make_shared<PerformArguments>();
    auto *target = cmd->add_option_group("application", "whose container");
    target->add_option("--app", args->app, "an application bundle");
    target->add_option("--signing-id", args->signingId, "a signing identifier");
    target->require_option(1);
    cmd->add_option("NAME", args->name, "the action's name, e.g. mkdir, move, symlink")->required();
    cmd->add_option("ARG", args->arguments, "the action's arguments (path specifications)");
    cmd->callback([&ctx, status, args] { *status = runPerform(ctx, *args); });
});

} // namespace
} // namespace orlctl
