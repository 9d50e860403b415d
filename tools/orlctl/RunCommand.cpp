// orlctl run APP [--dry-run] [--pass-env NAME]... [-- ARG...]: starts the application bundle APP
// inside its container with bubblewrap, and exits with the application's status.
//
// The launch description (orl/LaunchDescription.h) checks the application first (it validates,
// is sandboxed, and the container's ACL allows it; exit 1 with the reason otherwise), opens and
// upgrades its container or creates it, and gives the environment and the file-system view;
// Bubblewrap.h turns them into bwrap's command line, which replaces this process (so the
// application's exit status is orlctl's). bwrap is looked for on PATH before anything else is
// done: "bubblewrap is not installed: ...". When the container was created, "container created:
// PATH" (and "not migrated: REASON" when the user's data was not migrated) goes to stderr first.
//
// --dry-run prints the command line, quoted for a POSIX shell, on one line (--json: {"command":
// [words]}) and starts nothing; the container is still opened or created, since the view binds
// its folders.
#include "Bubblewrap.h"
#include "Command.h"

#include <orl/HostFileManager.h>
#include <orl/LaunchDescription.h>
#include <orl/URL.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orlctl {
namespace {

struct RunArguments {
    std::string app;
    bool dryRun = false;
    std::vector<std::string> passEnvironment;
    std::vector<std::string> arguments;
};

int runApplication(const Context &ctx, const RunArguments &args) {
    int status = kExitOK;
    if (!requireBundle(args.app, &status)) return status;
    const auto bwrap = findBubblewrap();
    if (!bwrap)
        return reportFailure("bubblewrap is not installed: no executable bwrap on PATH (Debian package "
                             "bubblewrap)");
    orl::LaunchOptions options;
    options.passEnvironment = args.passEnvironment;
    ErrorRef error;
    std::shared_ptr<const orl::LaunchDescription> description;
    try {
        description = orl::LaunchDescription::forApplicationAtURL(orl::URL::fileURLWithPath(args.app),
                                                                  ctx.home, options, &error);
    } catch (const orl::HostException &e) {
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!description) return reportError(error);
    const std::vector<std::string> line = bubblewrapCommandLine(*description, *bwrap, args.arguments);
    if (args.dryRun) {
        if (ctx.json)
            printJSON(nlohmann::ordered_json{{"command", line}});
        else
            std::puts(shellQuoted(line).c_str());
        return kExitOK;
    }
    if (description->createdContainer()) {
        std::fprintf(stderr, "container created: %s\n", quote(description->containerPath()).c_str());
        if (const auto &reason = description->migrationSkippedReason())
            std::fprintf(stderr, "not migrated: %s\n", quote(*reason).c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing of this process but the standard streams reaches the application.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    std::vector<char *> argv;
    argv.reserve(line.size() + 1);
    for (const auto &word : line)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    char *environment[] = {nullptr};
    execve(bwrap->c_str(), argv.data(), environment);
    return reportFailure("cannot start " + *bwrap + ": " + std::strerror(errno));
}

Registration registrationRunCommand("run", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("run", "start an application inside its container (with bubblewrap)");
    auto args = std::make_shared<RunArguments>();
    cmd->add_option("APP", args->app, "the application bundle")->required();
    cmd->add_option("ARG", args->arguments, "arguments for the application (after --)");
    cmd->add_flag("--dry-run", args->dryRun, "print the bwrap command line and start nothing");
    cmd->add_option("--pass-env", args->passEnvironment, "carry the caller's variable NAME over (repeatable)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    cmd->callback([&ctx, status, args] { *status = runApplication(ctx, *args); });
});

} // namespace
} // namespace orlctl
