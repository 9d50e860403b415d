// Shared pieces of orlctl's commands: the global options, the registration of commands, and the
// reporting of library errors with the tool's exit codes.
#pragma once

#include <orl/HostError.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orlctl {

// Exit codes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

struct Context {
    std::optional<std::string> home; // --home DIR
    bool json = false;               // --json
    bool verbose = false;            // --verbose
};

// A command adds its subcommand to the app and sets its callback, which stores the exit code in
// `*status`. Commands register themselves at static-initialization time.
using Registrar = std::function<void(CLI::App &app, Context &ctx, int *status)>;

struct Registration {
    explicit Registration(Registrar registrar);
};

std::vector<Registrar> &registrars();

// The subcommand `name` of `app` that groups further subcommands ("archive restore"): the one
// already added by another command, else a new one that requires one of its subcommands. Commands
// register in no particular order, so each member of a group asks for the group this way.
CLI::App &commandGroup(CLI::App &app, const std::string &name, const std::string &description);

// `text` on one line: newlines, tabs and other control characters are shown escaped (\n, \t, \xNN).
std::string oneLine(const std::string &text);

// Prints "orlctl: <description> (<domain> <code>)" on stderr, as one line (control characters
// escaped), and returns kExitError.
int reportError(const ErrorRef &error);
// Prints "orlctl: <message>" on stderr, as one line, and returns kExitError.
int reportFailure(const std::string &message);

} // namespace orlctl
