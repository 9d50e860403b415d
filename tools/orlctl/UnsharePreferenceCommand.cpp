// orlctl unshare-preference --app APP DOMAIN: performs the unshare-preference action for DOMAIN
// on the application's existing writable container (opened, never created) through a container
// file manager, and prints which branch ran and what it moved or restored:
//   branch: move | recovery
//   moved <home file> -> <container copy>
//   restored <container copy> from <archived copy>
//   ok
// The move branch runs when the trigger file ".<DOMAIN>.unshared" was not in the container
// directory before the run. --json prints {"branch": ..., "moved": [item...], "restored":
// [item...]}, each item {"action": "move" | "restore", "source", "destination", "result"}. A
// failing action exits 1 with the error line; a bundle that is not there is "no application
// bundle at PATH", a container that is not there "no such container: PATH" (exit 3).
#include "Command.h"

#include <orl/CodeIdentity.h>
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A container file manager that notes the moves and copies that succeed.
class RecordingFileManager : public ORLContainerFileManager {
  public:
    using ORLContainerFileManager::copyItem;
    using ORLContainerFileManager::copyItemAt;
    using ORLContainerFileManager::moveItem;
    using ORLContainerFileManager::moveItemAt;
    using ORLContainerFileManager::ORLContainerFileManager;

    bool moveItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override {
        return note(moved, src, dst, ORLContainerFileManager::moveItem(src, dst, error));
    }
    bool moveItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr) override {
        return note(moved, src.path, dst.path, ORLContainerFileManager::moveItemAt(src, dst, error));
    }
    bool copyItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override {
        return note(copied, src, dst, ORLContainerFileManager::copyItem(src, dst, error));
    }
    bool copyItemAt(const orl::ItemAt &src, const orl::ItemAt &dst, ErrorRef *error = nullptr) override {
        return note(copied, src.path, dst.path, ORLContainerFileManager::copyItemAt(src, dst, error));
    }

    Pairs moved, copied;

  private:
    static bool note(Pairs &list, const std::string &src, const std::string &dst, bool done) {
        if (done) list.emplace_back(src, dst);
        return done;
    }
};

int runUnshare(const Context &ctx, const std::string &app, const std::string &domain) {
    int status = kExitOK;
    if (!requireBundle(app, &status)) return status;
    ErrorRef error;
    std::shared_ptr<ORLMutableContainer> container;
    try {
        const auto bundle = orl::URL::fileURLWithPath(app);
        container = ctx.home ? ORLMutableContainer::containerForApplicationAtURL(bundle, ctx.home, &error)
                             : ORLMutableContainer::containerForApplicationAtURL(bundle, &error);
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!container) return reportOpenFailure(error, containerPathForBundle(ctx, app));

    struct stat st;
    const std::string trigger = container->containerPath() + "/." + domain + ".unshared";
    const bool recovery = lstat(trigger.c_str(), &st) == 0;
    RecordingFileManager fileManager(container);
    auto action = ORLContainerAction::actionUnsharePreferenceDomain(domain);
    const bool ok = action->performWithContainer(*container, fileManager, &error);
    if (!ok) return reportError(error);

    const char *branch = recovery ? "recovery" : "move";
    if (ctx.json) {
        json moved = json::array(), restored = json::array();
        for (const auto &[from, to] : fileManager.moved)
            moved.push_back({{"action", "move"}, {"source", from}, {"destination", to}, {"result", "moved"}});
        for (const auto &[from, to] : fileManager.copied)
            restored.push_back(
                {{"action", "restore"}, {"source", from}, {"destination", to}, {"result", "restored"}});
        printJSON(json{{"branch", branch}, {"moved", moved}, {"restored", restored}});
        return kExitOK;
    }
    std::printf("branch: %s\n", branch);
    for (const auto &[from, to] : fileManager.moved)
        std::printf("moved %s -> %s\n", oneLine(from).c_str(), oneLine(to).c_str());
    for (const auto &[from, to] : fileManager.copied)
        std::printf("restored %s from %s\n", oneLine(to).c_str(), oneLine(from).c_str());
    std::puts("ok");
    return kExitOK;
}

Registration registrationUnsharePreferenceCommand("unshare-preference", [](CLI::App &app, Context &ctx,
                                                                           int *status) {
    auto *cmd = app.add_subcommand("unshare-preference",
                                   "move a shared preference domain's files into an application's container");
    struct Arguments {
        std::string app;
        std::string domain;
    };
    auto args = std::make_shared<Arguments>();
    cmd->add_option("--app", args->app, "the application bundle")->required();
    cmd->add_option("DOMAIN", args->domain, "the preference domain, e.g. com.example.app")->required();
    cmd->callback([&ctx, status, args] { *status = runUnshare(ctx, args->app, args->domain); });
});

} // namespace
} // namespace orlctl
