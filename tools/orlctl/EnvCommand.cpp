// orlctl env APP [--pass-env NAME]... [--json]: prints the launch description of the application
// bundle APP, for launchers of one's own: the environment and the file-system view that orlctl run
// builds. The application is checked and its container opened, upgraded or created exactly as for
// run (see RunCommand.cpp); nothing is started.
//
// Text output, one item a line: "container: PATH", "executable: PATH", "directory: PATH",
// "network: shared|none", then "env NAME=VALUE" per variable, "mount KIND [SOURCE] DESTINATION"
// per mount in order (a tmpfs with a mode: "mount tmpfs DESTINATION (mode 0111)"), and "group ID
// PATH" per group container. --json: {"signingIdentifier", "container", "data", "executable",
// "workingDirectory", "network", "environment": {NAME: VALUE...} in order, "mounts": [{"type",
// "source" (binds and links), "destination", "mode" (octal text, when set)}...], "groups":
// [{"identifier", "path"}...], "createdContainer"}.
#include "Command.h"

#include <orl/HostFileManager.h>
#include <orl/LaunchDescription.h>
#include <orl/URL.h>

#include <cstdio>

namespace orlctl {
namespace {

std::string octalMode(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

int printLaunchDescription(const Context &ctx, const std::string &app, const std::vector<std::string> &pass) {
    int status = kExitOK;
    if (!requireBundle(app, &status)) return status;
    orl::LaunchOptions options;
    options.passEnvironment = pass;
    ErrorRef error;
    std::shared_ptr<const orl::LaunchDescription> d;
    try {
        d = orl::LaunchDescription::forApplicationAtURL(orl::URL::fileURLWithPath(app), ctx.home, options,
                                                        &error);
    } catch (const orl::HostException &e) {
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!d) return reportError(error);
    using Kind = orl::LaunchMount::Kind;
    const auto hasSource = [](Kind kind) {
        return kind == Kind::ReadOnlyBind || kind == Kind::Bind || kind == Kind::Symlink;
    };
    if (ctx.json) {
        nlohmann::ordered_json environment = nlohmann::ordered_json::object();
        for (const auto &[name, value] : d->environment())
            environment[name] = value;
        nlohmann::ordered_json mounts = nlohmann::ordered_json::array(),
                               groups = nlohmann::ordered_json::array();
        for (const auto &m : d->mounts()) {
            nlohmann::ordered_json item{{"type", orl::launchMountKindName(m.kind)}};
            if (hasSource(m.kind)) item["source"] = m.source;
            item["destination"] = m.destination;
            if (m.mode) item["mode"] = octalMode(*m.mode);
            mounts.push_back(item);
        }
        for (const auto &g : d->groupContainers())
            groups.push_back({{"identifier", g.identifier}, {"path", g.path}});
        printJSON(nlohmann::ordered_json{{"signingIdentifier", d->signingIdentifier()},
                                         {"container", d->containerPath()},
                                         {"data", d->dataPath()},
                                         {"executable", d->executablePath()},
                                         {"workingDirectory", d->workingDirectory()},
                                         {"network", d->sharesNetwork()},
                                         {"environment", environment},
                                         {"mounts", mounts},
                                         {"groups", groups},
                                         {"createdContainer", d->createdContainer()}});
        return kExitOK;
    }
    printLine("container: " + d->containerPath());
    printLine("executable: " + d->executablePath());
    printLine("directory: " + d->workingDirectory());
    printLine(std::string("network: ") + (d->sharesNetwork() ? "shared" : "none"));
    for (const auto &[name, value] : d->environment()) {
        std::string text = "env ";
        text.append(name).append("=").append(value);
        printLine(text);
    }
    for (const auto &m : d->mounts()) {
        std::string text = std::string("mount ") + orl::launchMountKindName(m.kind) + " ";
        if (hasSource(m.kind)) text += m.source + " ";
        text += m.destination;
        if (m.mode) text += " (mode " + octalMode(*m.mode) + ")";
        printLine(text);
    }
    for (const auto &g : d->groupContainers())
        printLine("group " + g.identifier + " " + g.path);
    return kExitOK;
}

Registration registrationEnvCommand("env", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("env", "print the environment and mounts an application is started with");
    auto bundle = std::make_shared<std::string>();
    auto pass = std::make_shared<std::vector<std::string>>();
    cmd->add_option("APP", *bundle, "the application bundle")->required();
    cmd->add_option("--pass-env", *pass, "carry the caller's variable NAME over (repeatable)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    cmd->callback([&ctx, status, bundle, pass] { *status = printLaunchDescription(ctx, *bundle, *pass); });
});

} // namespace
} // namespace orlctl
