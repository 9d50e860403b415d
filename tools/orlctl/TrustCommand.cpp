// orlctl trust: the signer trust store, which decides whose bundles may take over the user's data
// when their container is created.
//
//   orlctl trust add KEYFILE.pub --identifiers PATTERN[,PATTERN...] [--system]
//   orlctl trust add --ad-hoc APP [--system]
//   orlctl trust list
//   orlctl trust remove FINGERPRINT [--system]
//
// The user's folder is the default; --system writes the system folder (usually as root).
// --system-dir DIR uses DIR as the system folder (for staging a package, and for tests). `list`
// prints one line per entry, "<fingerprint> <scope> <identifiers, comma-separated> <file>", then
// one line per ignored file, "ignored <scope> <file>: <reason>"; --json prints the object
// {"systemDirectory", "userDirectory", "entries": [{"fingerprint", "kind" ("key" or "ad-hoc"),
// "identifiers", "scope", "path"}], "ignored": [{"scope", "path", "reason"}]}.
#include "Command.h"

#include <orl/CodeIdentity.h>
#include <orl/SignerTrustStore.h>
#include <orl/SigningKey.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

// The parsed options of all three subcommands. Each subcommand fills an instance of its own, and
// the run functions take an empty string or list to mean that the option was not given.
struct TrustArguments {
    std::string keyFile;
    std::vector<std::string> identifiers;
    std::string adHocApp;
    std::string fingerprint;
    bool system = false;
    std::string systemDir;
};

orl::TrustScope scopeOf(const TrustArguments &args) {
    return args.system ? orl::TrustScope::System : orl::TrustScope::User;
}

// Sets the override on the store class, not on an object, so it has to come before every other
// store call; the run functions call it first. --system-dir only says where the system folder is:
// without --system, add and remove still work in the user scope.
void applySystemDir(const TrustArguments &args) {
    if (!args.systemDir.empty()) orl::SignerTrustStore::setSystemDirectoryOverride(args.systemDir);
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Shared end of both forms of add, reached once the store has reported success and filled in the
// path. `what` is the verb that opens the text line and is left out of the JSON.
int printAdded(const Context &ctx, const std::string &what, const std::string &fingerprint,
               const std::vector<std::string> &identifiers, orl::TrustScope scope, const std::string &path) {
    if (ctx.json) {
        // ordered_json prints the keys in the order written here.
        json out{{"fingerprint", fingerprint},
                 {"identifiers", identifiers},
                 {"scope", orl::trustScopeName(scope)},
                 {"path", path}};
        printJSON(out);
    } else {
        // Strings returned by value in these arguments live until printf returns, which keeps
        // their c_str() pointers valid; such a pointer must not be kept for a later statement.
        std::printf("%s %s for %s\nwrote %s\n", what.c_str(), fingerprint.c_str(),
                    oneLine(joined(identifiers)).c_str(), oneLine(path).c_str());
    }
    return kExitOK;
}

// The ad-hoc form is tested first, so --ad-hoc mixed with key arguments is refused in its own
// branch. Every check on the arguments returns before the store is written.
int runAdd(const Context &ctx, const TrustArguments &args) {
    applySystemDir(args);
    const orl::TrustScope scope = scopeOf(args);
    ErrorRef error;
    std::string path;
    if (!args.adHocApp.empty()) {
        int status = kExitOK;
        // A false result leaves the exit status in `status`. This check precedes the one on mixed
        // arguments, so a bundle that is not there is reported first.
        if (!requireBundle(args.adHocApp, &status)) return status;
        if (!args.keyFile.empty() || !args.identifiers.empty())
            return reportFailure(
                "--ad-hoc pins a bundle for its own identifier; give no KEYFILE and no --identifiers");
        auto code = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(args.adHocApp), &error);
        if (!code) return reportError(error);
        if (!orl::SignerTrustStore::addAdHocPin(*code, scope, &path, &error)) return reportError(error);
        // This entry never reaches the store. It is filled only to derive the fingerprint with the
        // same TrustEntry method that runList prints from, so that the text can be handed to trust
        // remove.
        orl::TrustEntry entry;
        entry.kind = orl::TrustEntry::Kind::AdHoc;
        entry.value = code->codeDigest();
        return printAdded(ctx, "pinned", entry.fingerprint(), {code->signingIdentifier()}, scope, path);
    }
    // Checked here and not with required(), because the ad-hoc form takes neither argument. `trust
    // add` alone gets this message, `trust add k.pub` the next one.
    if (args.keyFile.empty()) return reportFailure("give KEYFILE.pub with --identifiers, or --ad-hoc APP");
    if (args.identifiers.empty())
        return reportFailure("--identifiers PATTERN[,PATTERN...] is required with a key");
    auto key = orl::SigningKey::readPublicKeyFromFile(args.keyFile, &error);
    if (!key) return reportError(error);
    if (!orl::SignerTrustStore::addSigner(*key, args.identifiers, scope, &path, &error))
        return reportError(error);
    return printAdded(ctx, "trusted", orl::SigningKey::fingerprint(*key), args.identifiers, scope, path);
}

// Covers both scopes, each entry naming its own. Ignored files are reported but do not change the
// exit status.
int runList(const Context &ctx, const TrustArguments &args) {
    applySystemDir(args);
    auto store = orl::SignerTrustStore::loadDefault();
    if (ctx.json) {
        // Explicit arrays print as [] when nothing is added; a default-constructed json value
        // would print null.
        json entries = json::array(), ignored = json::array();
        for (const auto &entry : store->entries())
            entries.push_back({{"fingerprint", entry.fingerprint()},
                               {"kind", entry.kind == orl::TrustEntry::Kind::Signer ? "key" : "ad-hoc"},
                               {"identifiers", entry.identifiers},
                               {"scope", orl::trustScopeName(entry.scope)},
                               {"path", entry.path}});
        for (const auto &file : store->rejectedFiles())
            ignored.push_back(
                {{"scope", orl::trustScopeName(file.scope)}, {"path", file.path}, {"reason", file.reason}});
        json out{{"systemDirectory", orl::SignerTrustStore::systemDirectory()},
                 {"userDirectory", orl::SignerTrustStore::userDirectory()},
                 {"entries", entries},
                 {"ignored", ignored}};
        printJSON(out);
        return kExitOK;
    }
    for (const auto &entry : store->entries())
        std::printf("%s %s %s %s\n", entry.fingerprint().c_str(), orl::trustScopeName(entry.scope),
                    oneLine(joined(entry.identifiers)).c_str(), oneLine(entry.path).c_str());
    for (const auto &file : store->rejectedFiles())
        std::printf("ignored %s %s: %s\n", orl::trustScopeName(file.scope), oneLine(file.path).c_str(),
                    oneLine(file.reason).c_str());
    // A store that has only ignored files prints those lines without this one. Under --json an
    // empty store is two empty arrays.
    if (store->entries().empty() && store->rejectedFiles().empty()) std::printf("no trusted signers\n");
    return kExitOK;
}

// Passes the fingerprint on as typed, with one scope per run: the user's unless --system is given.
int runRemove(const Context &ctx, const TrustArguments &args) {
    applySystemDir(args);
    ErrorRef error;
    int removed = orl::SignerTrustStore::remove(args.fingerprint, scopeOf(args), &error);
    // Zero is a failure just like a negative result, so the output below counts from 1: "1 trust
    // file", "2 trust files".
    if (removed <= 0) return reportError(error);
    if (ctx.json)
        printJSON(json{{"fingerprint", args.fingerprint}, {"removed", removed}});
    else
        std::printf("removed %d trust file%s for %s\n", removed, removed == 1 ? "" : "s",
                    oneLine(args.fingerprint).c_str());
    return kExitOK;
}

// CLI11 keeps references to these members and writes them while parsing, so `args` must outlive
// this call; the command callbacks hold it through a shared_ptr.
void addScopeOptions(CLI::App *command, TrustArguments &args) {
    command->add_flag("--system", args.system, "the system folder instead of the user's");
    command->add_option("--system-dir", args.systemDir, "use DIR as the system folder (staging, tests)");
}

// Only describes the command; the arguments are read later, in app.parse. `ctx` and `status` are
// locals of runTool that outlive the parse, and a callback hands back its exit status through
// `status`.
Registration registrationTrustCommand("trust", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App *trust = app.add_subcommand("trust", "manage the signers trusted to claim identifiers");
    // runTool reads this minimum before parsing, so `orlctl trust` alone is a usage error that
    // lists the subcommands.
    trust->require_subcommand(1);

    auto addArgs = std::make_shared<TrustArguments>();
    CLI::App *add =
        trust->add_subcommand("add", "trust a signer key for identifier patterns, or pin ad-hoc code");
    add->add_option("KEYFILE", addArgs->keyFile, "public key file (KEYFILE.pub)");
    // "com.a,com.b" becomes two patterns. Without allow_extra_args(false) a vector option would
    // also take the words after it, and in `--identifiers com.a key.pub` the key file would become
    // a pattern.
    add->add_option("--identifiers", addArgs->identifiers,
                    "identifier patterns (com.example.*, com.example.mail, *)")
        ->delimiter(',')
        ->allow_extra_args(false);
    add->add_option("--ad-hoc", addArgs->adHocApp, "pin this ad-hoc signed bundle's exact code");
    addScopeOptions(add, *addArgs);
    // Runs after runTool's parse-complete step, so the global options are already in `ctx`.
    add->callback([&ctx, status, addArgs] { *status = runAdd(ctx, *addArgs); });

    auto listArgs = std::make_shared<TrustArguments>();
    CLI::App *list = trust->add_subcommand("list", "list trusted signers, ad-hoc pins and ignored files");
    // No --system here: runList shows both scopes and never reads that flag.
    list->add_option("--system-dir", listArgs->systemDir, "use DIR as the system folder (staging, tests)");
    list->callback([&ctx, status, listArgs] { *status = runList(ctx, *listArgs); });

    auto removeArgs = std::make_shared<TrustArguments>();
    CLI::App *remove = trust->add_subcommand("remove", "stop trusting a signer or an ad-hoc pin");
    remove
        ->add_option("FINGERPRINT", removeArgs->fingerprint,
                     "SHA256:<hex> or ad-hoc:<hex>, as trust list shows")
        ->required();
    addScopeOptions(remove, *removeArgs);
    remove->callback([&ctx, status, removeArgs] { *status = runRemove(ctx, *removeArgs); });
});

} // namespace
} // namespace orlctl
