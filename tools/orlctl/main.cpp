// orlctl: inspect and manage application containers from the command line.
#include "Command.h"

#include <orl/Log.h>

#include <cstdio>
#include <iostream>

namespace orlctl {

std::vector<Registrar> &registrars() {
    static std::vector<Registrar> list;
    return list;
}

Registration::Registration(Registrar registrar) { registrars().push_back(std::move(registrar)); }

CLI::App &commandGroup(CLI::App &app, const std::string &name, const std::string &description) {
    auto existing = app.get_subcommands([&](CLI::App *sub) { return sub->get_name() == name; });
    if (!existing.empty()) return *existing.front();
    CLI::App *group = app.add_subcommand(name, description);
    group->require_subcommand(1);
    return *group;
}

std::string oneLine(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            static const char *hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int reportError(const ErrorRef &error) {
    if (!error) return reportFailure("unknown error");
    std::fprintf(stderr, "orlctl: %s\n", oneLine(error->summary()).c_str());
    return kExitError;
}

int reportFailure(const std::string &message) {
    std::fprintf(stderr, "orlctl: %s\n", oneLine(message).c_str());
    return kExitError;
}

} // namespace orlctl

int main(int argc, char **argv) {
    using namespace orlctl;
    CLI::App app{"orlctl: inspect and manage application containers", "orlctl"};
    app.require_subcommand(1);
    Context ctx;
    std::string home;
    // Commands that only compute locations (path) take a home that need not exist; commands that
    // touch the file system report a missing home through the library's errors.
    app.add_option("--home", home, "home directory to use instead of the current user's")
        ->check([](const std::string &value) {
            return value.empty() ? std::string("must not be empty") : std::string();
        });
    app.add_flag("--json", ctx.json, "print the result as one JSON value");
    app.add_flag("--verbose", ctx.verbose, "show the library's log on stderr");
    app.fallthrough();

    int status = kExitOK;
    for (auto &registrar : registrars()) registrar(app, ctx, &status);
    // Global options stand before or after the command, so they are read before any callback runs.
    app.parse_complete_callback([&] {
        if (!home.empty()) ctx.home = home;
        if (ctx.verbose) {
            orl::log::setSink(orl::log::stderrSink());
            orl::log::setDebugEnabled(true);
        }
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }
    return status;
}
