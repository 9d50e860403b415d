// orlctl: inspect and manage application containers from the command line.
#include "Command.h"
#include "HomeOwner.h"

#include <orl/HomeDirectoryOverride.h>
#include <orl/Log.h>
#include <orl/ORLContainerSchema.h>
#include <orl/URL.h>
#include <orl/Version.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

namespace orlctl {
namespace {

const char kGlobalOptionsHelp[] =
    "Global options (before or after the command):\n"
    "  --home DIR                  home directory to use instead of the current user's\n"
    "  --json                      print the result, or the error, as one JSON object\n"
    "  --verbose                   show the library's log on stderr\n";

// The commands directly below `node` (CLI11's option groups are nameless subcommands: not these).
std::vector<CLI::App *> commandsOf(CLI::App &node) {
    return node.get_subcommands([](CLI::App *sub) { return !sub->get_name().empty(); });
}

// Their names, sorted.
std::vector<std::string> commandNames(CLI::App &node) {
    std::vector<std::string> names;
    for (const CLI::App *sub : commandsOf(node))
        names.push_back(sub->get_name());
    std::sort(names.begin(), names.end());
    return names;
}

CLI::App *findCommand(CLI::App &node, const std::string &name) {
    for (CLI::App *sub : commandsOf(node))
        if (sub->get_name() == name) return sub;
    return nullptr;
}

std::string joined(const std::vector<std::string> &words, const char *separator) {
    std::string out;
    for (const auto &word : words)
        out += (out.empty() ? "" : separator) + word;
    return out;
}

// "unknown command: WORDS" (a usage error) and the commands that `node` has.
int reportUnknownCommand(CLI::App &node, const std::string &words, const std::string &prefix) {
    reportUsage("unknown command: " + words);
    std::fprintf(stderr, "%s commands: %s\n", prefix.c_str(), joined(commandNames(node), ", ").c_str());
    return kExitUsage;
}

// Every command's help ends with the global options; the top level's with how to go on.
void describeGlobalOptions(CLI::App &node, bool top) {
    for (CLI::App *sub : commandsOf(node)) {
        sub->group("Commands");
        sub->footer(kGlobalOptionsHelp);
        describeGlobalOptions(*sub, false);
    }
    if (top)
        node.footer(
            "Run 'orlctl help COMMAND' for a command's arguments and options, 'man orlctl' for examples.\n"
            "Exit status: 0 success, 1 an error (printed as \"orlctl: DESCRIPTION (DOMAIN CODE)\"; "
            "--verbose adds the diagnostic report), 2 a usage error, 3 no such container.");
}

// The help of `node` (called `name`): as text, or under --json {"command", "commands", "help"}.
int printHelp(CLI::App &node, const std::string &name, bool json) {
    const std::string text = node.get_formatter()->make_help(&node, name, CLI::AppFormatMode::Normal);
    if (json)
        printJSON(
            nlohmann::ordered_json{{"command", name}, {"commands", commandNames(node)}, {"help", text}});
    else
        std::fputs(text.c_str(), stdout);
    return kExitOK;
}

// orlctl help [COMMAND...]: the help of the command named by the words (the top level without).
int runHelp(CLI::App &app, const std::vector<std::string> &words, bool json) {
    CLI::App *node = &app;
    std::string name = "orlctl";
    for (const auto &word : words) {
        CLI::App *sub = findCommand(*node, word);
        if (!sub) return reportUnknownCommand(*node, joined(words, " "), name);
        node = sub;
        name += " " + word;
    }
    return printHelp(*node, name, json);
}

int printVersion(bool json) {
    if (json) {
        printJSON(nlohmann::ordered_json{{"orlctl", ORLCTL_VERSION},
                                         {"library", orl::libraryVersion()},
                                         {"soname", orl::librarySoname()}});
    } else {
        std::printf("orlctl %s\nliborlcontainers %s (%s)\n", ORLCTL_VERSION, orl::libraryVersion(),
                    orl::librarySoname());
    }
    return kExitOK;
}

// What the arguments say before CLI11 reads them: --json and --version anywhere, and the words
// that name the command (through the command groups). A word that names no command of a group
// is the unknown command.
struct Scan {
    bool json = false;
    bool verbose = false;
    bool version = false;
    bool help = false;
    std::vector<std::string> command; // the words that name the command, outermost first
    CLI::App *node = nullptr;         // the command they name (the app when none)
    std::optional<std::string> unknown;
};

// The first word that can name a command, as scanArguments reads it; empty when there is none.
// When it names a registered command, only that command is added to the app: everything the run
// then does (parsing, its help, its errors) involves that command alone. Otherwise (help, an
// unknown word, no command) every command is added.
std::string commandWord(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        if (word == "--home") {
            ++i;
            continue;
        }
        if (!word.empty() && word[0] != '-') return word;
    }
    return {};
}

Scan scanArguments(CLI::App &app, int argc, char **argv) {
    Scan scan;
    scan.node = &app;
    bool inCommand = false; // past the group words: the command's own arguments follow
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word == "--home") {
            ++i;
            continue;
        }
        if (word == "--json") scan.json = true;
        if (word == "--verbose") scan.verbose = true;
        if (word == "--version") scan.version = true;
        if (word == "--help" || word == "-h") scan.help = true;
        if (word.empty() || word[0] == '-' || inCommand || scan.unknown) continue;
        if (CLI::App *sub = findCommand(*scan.node, word)) {
            scan.command.push_back(word);
            scan.node = sub;
            inCommand = commandsOf(*sub).empty();
        } else {
            scan.unknown = word;
        }
    }
    return scan;
}

// The tool; main adds only the last guard.
int runTool(int argc, char **argv) {
    // Every command ends with the process: schemas need not watch their files, and so no monitor
    // thread is started that the exit would wait for.
    ORLContainerSchema::setMonitorsFileChanges(false);
    CLI::App app{"orlctl: inspect and manage application containers", "orlctl"};
    app.require_subcommand(1);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("Positionals", "Arguments");
    Context ctx;
    std::string home;
    // The home must be an existing absolute folder (checkHomeAndActAsOwner, once parsed).
    app.add_option("--home", home, "home directory to use instead of the current user's")
        ->type_name("DIR")
        ->check([](const std::string &value) {
            return value.empty() ? std::string("must not be empty") : std::string();
        });
    app.add_flag("--json", ctx.json, "print the result, or the error, as one JSON object");
    app.add_flag("--verbose", ctx.verbose, "show the library's log on stderr");
    bool version = false;
    app.add_flag("--version", version, "print the tool's and the library's version and exit");
    app.fallthrough();

    int status = kExitOK;
    const std::string word = commandWord(argc, argv);
    const bool known = std::any_of(registrars().begin(), registrars().end(),
                                   [&](const RegisteredCommand &command) { return word == command.word; });
    for (auto &command : registrars())
        if (!known || word == command.word) command.registrar(app, ctx, &status);

    auto helpWords = std::make_shared<std::vector<std::string>>();
    CLI::App *help = app.add_subcommand("help", "show the commands, or a command's arguments and options");
    help->add_option("COMMAND", *helpWords, "a command, e.g. 'path' or 'archive list'");
    help->callback([&app, &ctx, &status, helpWords] { status = runHelp(app, *helpWords, ctx.json); });
    describeGlobalOptions(app, true);

    // Global options stand before or after the command, so they are read before any callback runs.
    app.parse_complete_callback([&] {
        if (!home.empty()) {
            ctx.home = home;
            // The same home for what the library looks up for the process (group containers,
            // standard directories), made absolute against the current directory.
            orl::setHomeDirectoryOverride(orl::URL::fileURLWithPath(home).path());
        }
        // Before any command touches the home: refuse a bad one, and act as its owner.
        if (ErrorRef refusal = checkHomeAndActAsOwner(ctx)) throw HomeOwnerRefusal{refusal};
        if (ctx.verbose) {
            orl::log::setSink(orl::log::stderrSink());
            orl::log::setDebugEnabled(true);
        }
    });

    const Scan scan = scanArguments(app, argc, argv);
    setJSONErrors(scan.json);
    setVerboseErrors(scan.verbose);
    if (scan.version) return printVersion(scan.json);
    const std::string commandName = joined(scan.command, " ");
    if (scan.unknown)
        return reportUnknownCommand(
            *scan.node, joined(scan.command, " ") + (scan.command.empty() ? "" : " ") + *scan.unknown,
            scan.command.empty() ? std::string("orlctl") : "orlctl " + commandName);
    if (!scan.help && scan.node->get_require_subcommand_min() > 0) {
        reportUsage(scan.command.empty() ? "a command is required" : commandName + ": a command is required");
        std::fprintf(stderr, "orlctl%s%s commands: %s\n", scan.command.empty() ? "" : " ",
                     commandName.c_str(), joined(commandNames(*scan.node), ", ").c_str());
        return kExitUsage;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        if (scan.json)
            return printHelp(*scan.node, commandName.empty() ? "orlctl" : "orlctl " + commandName, true);
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return reportUsage((commandName.empty() ? "" : commandName + ": ") + e.what());
    } catch (const HomeOwnerRefusal &refusal) {
        if (refusal.error->code() == kToolErrorUsage)
            return reportUsage(refusal.error->localizedDescription().value_or(""));
        return reportError(refusal.error);
    } catch (const orl::HostException &e) { // a broken installation: a schema resource cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    } catch (const std::exception &e) {
        return reportFailure(std::string("internal error: ") + e.what(), kToolErrorInternal);
    }
    return status;
}

} // namespace
} // namespace orlctl

int main(int argc, char **argv) {
    // What the tool's own handlers do not catch (an option table that cannot be built, say) is
    // reported like any internal error instead of ending the process with std::terminate.
    try {
        return orlctl::runTool(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orlctl: internal error: %s\n", e.what());
    } catch (...) {
        std::fputs("orlctl: internal error\n", stderr);
    }
    return orlctl::kExitError;
}
