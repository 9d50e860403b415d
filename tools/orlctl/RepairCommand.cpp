// orlctl repair PATH: repairs the owner's access to PATH (or its nearest existing ancestor) the way
// the library does before retrying a denied operation, and prints what it changed.
#include "Command.h"

#include <orl/Log.h>
#include <orl/ORLContainerFileManager.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

int runRepair(const Context &ctx, const std::string &path) {
    // The repair reports each change (and each failure) through the log; collect those lines.
    auto capture = std::make_shared<orl::log::CaptureSink>();
    auto previous = orl::log::setSink(capture);
    bool changed = restorePermissions(path);
    orl::log::setSink(previous);

    std::vector<std::string> changes, failures;
    for (auto &entry : capture->entries()) {
        if (entry.level == orl::log::Level::Info) changes.push_back(entry.message);
        if (entry.level == orl::log::Level::Error) failures.push_back(entry.message);
        if (ctx.verbose) previous->write(entry.level, entry.message);
    }
    if (ctx.json) {
        nlohmann::json out{{"path", path}, {"changed", changed}, {"changes", changes}, {"failures", failures}};
        std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        for (auto &line : changes) std::puts(line.c_str());
        for (auto &line : failures) std::fprintf(stderr, "orlctl: %s\n", line.c_str());
        if (!changed && failures.empty()) std::puts("nothing to repair");
    }
    return kExitOK;
}

Registration reg([](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("repair", "restore the owner's access to a path and clear blocking flags");
    auto path = std::make_shared<std::string>();
    cmd->add_option("PATH", *path, "the item to repair")->required();
    cmd->callback([&ctx, status, path] { *status = runRepair(ctx, *path); });
});

} // namespace
} // namespace orlctl
