// Shared pieces of orlctl's commands: the global options, the registration of commands, the one
// quoting function for text output, the one JSON style, and the reporting of errors with the
// tool's exit codes.
//
// Every command gets the same conventions for free: `orlctl help COMMAND` and `--help` show its
// options and the global ones; reportError prints "orlctl: <description> (<domain> <code>)" on
// stderr (the diagnostic report below it, indented, only under --verbose) and, under --json, the
// error object {"error": {"domain", "code", "description", "report"}} on stdout.
//
// Thread-safety: the tool is single-threaded; none of this is meant for other threads.
#pragma once

#include <orl/HostError.h>
#include <orl/ORLContainerAction.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlctl {

// Exit codes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoContainer = 3; // "no such container: PATH"

// The domain of the errors the tool raises itself (not the library), and its codes.
inline constexpr const char *kToolErrorDomain = "orlctl";
enum ToolErrorCode : int64_t {
    kToolErrorFailed = 1,              // a failure of the tool's own without a more precise code
    kToolErrorUsage = 2,               // unknown command, missing or malformed argument (exit 2)
    kToolErrorNoBundle = 3,            // "no application bundle at PATH"
    kToolErrorNotInContainer = 4,      // a path that lies in no container (repair)
    kToolErrorNoContainerLocation = 5, // a container location that cannot be computed
    kToolErrorNotFound = 6,            // nothing to act on ("no archived file for ...")
    kToolErrorRefused = 7,            // a request refused as unsafe (an ad-hoc re-signing of a signed bundle)
    kToolErrorBrokenInstallation = 8, // the library raised: its schema resources cannot be read
    kToolErrorInternal = 9,           // an unexpected exception
    kToolErrorNoContainer = 10,       // "no such container: PATH" (exit 3)
    kToolErrorTerminal = 11,          // binary output refused on a terminal
};

struct Context {
    std::optional<std::string> home; // --home DIR
    bool json = false;               // --json
    bool verbose = false;            // --verbose
    // Set by a command that must keep root's privileges on another user's home (repair --owner):
    // the tool then does not switch to the home's owner (see HomeOwner.h).
    bool keepsPrivileges = false;
};

// A command adds its subcommand to the app and sets its callback, which stores the exit code in
// `*status`. Commands register themselves at static-initialization time, each with the word that
// names it on the command line (its group's word for "archive restore"): a run that names a
// command adds only that word's commands to the app, since building every command's options costs
// more than many a command's work.
using Registrar = std::function<void(CLI::App &app, Context &ctx, int *status)>;

struct Registration {
    Registration(const char *word, Registrar registrar);
};

struct RegisteredCommand {
    const char *word;
    Registrar registrar;
};

std::vector<RegisteredCommand> &registrars();

// The subcommand `name` of `app` that groups further subcommands ("archive restore"): the one
// already added by another command, else a new one that requires one of its subcommands. Commands
// register in no particular order, so each member of a group asks for the group this way.
CLI::App &commandGroup(CLI::App &app, const std::string &name, const std::string &description);

// ---- Text output ----

// The one quoting function for every path, identifier and message the tool prints as text:
// printable text stays as it is; a backslash becomes "\\"; newline, tab and carriage return
// become "\n", "\t", "\r"; other control bytes and every byte that is not part of valid UTF-8
// become "\xNN"; valid but invisible or line-breaking characters (C1 controls, bidirectional
// controls, line and paragraph separators, zero-width characters, byte-order mark) become "\uNNNN".
// The result is one line, and distinct inputs give distinct results.
std::string quote(std::string_view text);
// The same as quote (kept for the commands that call it by this name).
std::string oneLine(const std::string &text);

// Prints quote(text) and a newline on stdout.
void printLine(std::string_view text);

// A mode word in octal with its file-type bits, at least six digits ("040700", "100644"): the way
// every command shows a mode.
std::string modeText(unsigned mode);

// ---- JSON output ----

// `value` as one compact line of JSON (no spaces). Strings are written as UTF-8 with JSON's
// escapes; C1 and bidirectional controls and separators are written as \uNNNN, and a byte that
// is not valid UTF-8 as \udcNN (the lone low surrogate that stands for that byte), so nothing is
// lost or replaced.
std::string jsonText(const nlohmann::json &value);
std::string jsonText(const nlohmann::ordered_json &value);
// Prints jsonText(value) and a newline on stdout: the one JSON style of every command.
void printJSON(const nlohmann::json &value);
void printJSON(const nlohmann::ordered_json &value);

// An action as fields: {"action": its entry name ("move", "symlink", ...), "source": the path
// specification it reads or the link it makes, "destination": where it puts it (absent for
// one-path actions)}; for unshare-preference {"action", "domain"}. Commands add "result".
nlohmann::ordered_json actionJSON(const ORLContainerAction &action);

// One item moved into a container's archive, as fields: {"action": "archive", "source": the item,
// "destination": its place in the archive, "result": "archived"}; and a list of them.
nlohmann::ordered_json archivedJSON(const std::string &item, const std::string &place);
nlohmann::ordered_json archivedJSON(const std::vector<std::pair<std::string, std::string>> &items);

// `bytes` in base64 (RFC 4648, with padding): how JSON output carries binary data.
std::string base64(const std::vector<uint8_t> &bytes);

// ---- Errors ----

// An error of the tool's own domain.
ErrorRef toolError(int64_t code, const std::string &description);

// An error's headline and diagnostic report: the headline is the first line of its description
// (or of its failure reason); the report is every further line (a permission failure's
// component walk, say), empty when there is none.
struct ErrorText {
    std::string headline;
    std::vector<std::string> report;
};
ErrorText errorText(const ErrorRef &error);

// {"domain", "code", "description": headline} and, when the error has one, "report": [lines].
nlohmann::ordered_json errorJSON(const ErrorRef &error);

// Prints "orlctl: <headline> (<domain> <code>)" on stderr, as one line (quoted); under --verbose
// the report follows, one quoted line each indented by two blanks. Under --json also
// {"error": errorJSON(error)} on stdout. Returns kExitError.
int reportError(const ErrorRef &error);
// reportError of a tool error with `code` (kToolErrorFailed when not given). Returns kExitError.
int reportFailure(const std::string &message, int64_t code = kToolErrorFailed);
// reportError of a tool usage error (kToolErrorUsage). Returns kExitUsage.
int reportUsage(const std::string &message);

// Whether errors are also printed as JSON objects (--json), and whether their report is shown
// (--verbose); main sets them once the arguments are known.
void setJSONErrors(bool enabled);
void setVerboseErrors(bool enabled);

// When `error` says that nothing was found (POSIX ENOENT, host 4 or 260) and `containerPath`
// does not exist, reports "no such container: <containerPath>" (kToolErrorNoContainer) and
// returns kExitNoContainer; otherwise reportError(error). Every command that opens an existing
// container reports its failure through this.
int reportOpenFailure(const ErrorRef &error, const std::string &containerPath);

// The container directory of a signing identifier, of an application bundle, for --home (else the
// process's home) as the library places it; empty when it cannot be computed.
std::string containerPathForSigningId(const Context &ctx, const std::string &signingId);
std::string containerPathForBundle(const Context &ctx, const std::string &bundle);

// ---- Arguments ----

// Whether an APP|SIGNING-ID argument stands for an application bundle: it names an existing
// file of any kind, or it begins with "/", "./" or "../", or it ends in ".app" and either
// contains a "/" or has no other "." (so "X.app", "/missing/X.app" and an existing key file are
// bundle arguments, the signing identifier "com.example.app" is not).
bool namesBundle(const std::string &argument);
// When `path` is not an existing directory, reports "no application bundle at PATH" (a tool
// error, kToolErrorNoBundle), stores kExitError in `*status` and returns false.
bool requireBundle(const std::string &path, int *status);

} // namespace orlctl
