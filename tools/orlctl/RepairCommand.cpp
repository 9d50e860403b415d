// orlctl repair PATH: repairs the owner's access to PATH (or its nearest existing ancestor) the way
// the library does before retrying a denied operation, and prints what it changed.
//
// Only inside a container: PATH (made absolute, "." and ".." taken away lexically) must lie in
// "Library/Containers/<identifier>" of the persona volume or home (--home, else the user's), and
// that container directory must be a directory, not a link. The container is opened writable
// (which itself repairs the owner's access to the container directory, "Container.plist" and
// "Data") and the repair runs through its file manager, beneath the container directory, so no
// link inside it leads the repair elsewhere. Any other path is refused (exit 1).
//
// Output: one line a change, "restored permissions (040500 -> 040700) on PATH" or "replaced file
// flags (0x2 -> 0x0) on PATH", or "nothing to repair". A chmod or flag change that fails is an
// error line with the system's error text ("orlctl: chmod() for PATH failed: Operation not
// permitted (POSIX 1)") and exit 1. --json prints one object: path, container, changed, changes
// (objects with path and from/to modes or flagsFrom/flagsTo) and, on failure, error.
//
// repair --owner PATH (root only): gives every item of the container that PATH lies in back to
// the home's owner (OwnerRepair.h: a walk from descriptors that follows no link), instead of the
// repair above; orlctl then keeps root's privileges rather than act as the home's owner. Output:
// "gave N items of CONTAINER to uid U gid G" or "nothing to repair", then "skipped PATH: REASON"
// per item left alone; a failure is an error line and exit 1. --json: container, uid, gid,
// changed, skipped (objects with path and reason) and, on failure, error.
#include "Command.h"
#include "HomeOwner.h"
#include "OwnerRepair.h"

#include <orl/HostFileManager.h>
#include <orl/Log.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>
#include <orl/VelmUtilRealPathForPath.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

// `path` made absolute from the working directory, with doubled slashes, "." and ".." taken away
// by the text alone.
std::string absolutePath(const std::string &path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return {};
        full = orl::path::appendingComponent(cwd, full);
    }
    std::vector<std::string> kept;
    for (const auto &component : orl::path::components(full)) {
        if (component == "/" || component == "." || component.empty()) continue;
        if (component == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(component);
    }
    std::string out;
    for (const auto &component : kept)
        out += "/" + component;
    return out.empty() ? "/" : out;
}

// The container directory that `path` lies in: "<base>/Library/Containers/<identifier>" for the
// base or its real path; empty when there is none.
std::string containerDirectoryOf(const std::string &path, const std::string &base) {
    std::vector<std::string> bases{base};
    if (auto real = VelmUtilRealPathForPath(base); real && *real != base) bases.push_back(*real);
    for (const auto &candidate : bases) {
        const std::string containers =
            orl::path::appendingComponent(absolutePath(candidate), "Library/Containers");
        if (!orl::path::isAtOrUnder(path, containers) || path.size() == containers.size()) continue;
        const std::string rest = path.substr(containers.size() + 1);
        return orl::path::appendingComponent(containers, rest.substr(0, rest.find('/')));
    }
    return {};
}

struct Change {
    std::string path;
    std::optional<unsigned> fromMode, toMode;   // a mode change
    std::optional<unsigned> fromFlags, toFlags; // a flag change
};

// The repair reports each change and failure as a log line of a fixed form; these read them back.
std::optional<Change> parseChange(const std::string &message) {
    Change change;
    unsigned from = 0, to = 0;
    int consumed = 0;
    if (std::sscanf(message.c_str(), "restored permissions (%o -> %o) on %n", &from, &to, &consumed) == 2 &&
        consumed > 0) {
        change.fromMode = from, change.toMode = to;
    } else if (std::sscanf(message.c_str(), "replaced file flags from: 0x%x to: 0x%x for: %n", &from, &to,
                           &consumed) == 2 &&
               consumed > 0) {
        change.fromFlags = from, change.toFlags = to;
    } else {
        return std::nullopt;
    }
    change.path = message.substr(static_cast<size_t>(consumed));
    return change;
}

// "chmod() for PATH failed: ERRNO" as a POSIX error with the system's text.
ErrorRef parseFailure(const std::string &message) {
    const size_t marker = message.rfind(" failed: ");
    if (marker == std::string::npos) return toolError(kToolErrorFailed, message);
    const std::string number = message.substr(marker + 9);
    char *end = nullptr;
    errno = 0;
    const long err = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || errno != 0) return toolError(kToolErrorFailed, message);
    return HostError::withDescription(orl::kPOSIXErrorDomain, err,
                                      message.substr(0, marker) +
                                          " failed: " + std::strerror(static_cast<int>(err)));
}

int runOwnerRepair(const Context &ctx, const std::string &home, const std::string &containerPath) {
    if (geteuid() != 0)
        return reportFailure("repair --owner: only root can give items to another user", kToolErrorRefused);
    const auto owner = homeOwner(home);
    if (!owner) return reportFailure("repair --owner: no home directory at " + home, kToolErrorRefused);
    const OwnerRepairResult result = giveItemsToOwner(containerPath, owner->uid, owner->gid);
    if (ctx.json) {
        json skipped = json::array();
        for (const auto &item : result.skipped)
            skipped.push_back({{"path", item.path}, {"reason", item.reason}});
        json out{{"container", containerPath},
                 {"uid", owner->uid},
                 {"gid", owner->gid},
                 {"changed", result.changed},
                 {"skipped", skipped}};
        if (result.error)
            out["error"] = {{"domain", result.error->domain()},
                            {"code", result.error->code()},
                            {"description", result.error->localizedDescription().value_or("")}};
        printJSON(out);
        setJSONErrors(false);
    } else {
        if (result.changed)
            std::printf("gave %zu items of %s to uid %u gid %u\n", result.changed,
                        quote(containerPath).c_str(), static_cast<unsigned>(owner->uid),
                        static_cast<unsigned>(owner->gid));
        else if (!result.error)
            std::puts("nothing to repair");
        for (const auto &item : result.skipped)
            std::printf("skipped %s: %s\n", quote(item.path).c_str(), quote(item.reason).c_str());
    }
    if (result.error) return reportError(result.error);
    return kExitOK;
}

// Kept whole: the log capture wraps exactly the opening and the repair, and what it caught is
// printed, in the text or the JSON form, in the order the repair made it.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int runRepair(const Context &ctx, const std::string &argument, bool owner) {
    const std::string path = absolutePath(argument);
    const std::string home = ctx.home ? *ctx.home : orl::processHomeDirectory();
    const std::string base = ORLContainer::currentPersonaOrHomeDirectoryOverride(home).value_or(home);
    const std::string containerPath = base.empty() ? std::string() : containerDirectoryOf(path, base);
    if (containerPath.empty())
        return reportFailure("repair acts only inside a container: " + argument + " is not in " +
                                 orl::path::appendingComponent(base, "Library/Containers") + "/IDENTIFIER",
                             kToolErrorNotInContainer);
    struct stat st {};
    if (lstat(containerPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return reportFailure("no container directory at " + containerPath, kToolErrorNotInContainer);
    if (owner) return runOwnerRepair(ctx, home, containerPath);

    // The repair reports each change (and each failure) through the log; collect those lines.
    auto capture = std::make_shared<orl::log::CaptureSink>();
    auto previous = orl::log::setSink(capture);
    ErrorRef openError;
    bool changed = false;
    std::shared_ptr<ORLMutableContainer> container;
    try {
        container = ORLMutableContainer::containerAtPath(home, containerPath, nullptr, &openError);
        if (container) changed = ORLContainerFileManager(container).restorePermissions(path);
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        orl::log::setSink(previous);
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    orl::log::setSink(previous);

    std::vector<Change> changes;
    std::vector<ErrorRef> failures;
    for (auto &entry : capture->entries()) {
        if (ctx.verbose) previous->write(entry.level, entry.message);
        if (entry.level == orl::log::Level::Info) {
            if (auto change = parseChange(entry.message)) changes.push_back(*change);
        } else if (entry.level == orl::log::Level::Error) {
            failures.push_back(parseFailure(entry.message));
        }
    }
    changed = changed || !changes.empty();
    // The container could not be opened even after its own folders were repaired.
    if (!container) failures.push_back(openError);

    if (ctx.json) {
        json list = json::array();
        for (const auto &change : changes) {
            json item{{"path", change.path}};
            if (change.fromMode)
                item["from"] = modeText(*change.fromMode), item["to"] = modeText(*change.toMode);
            if (change.fromFlags) item["flagsFrom"] = *change.fromFlags, item["flagsTo"] = *change.toFlags;
            list.push_back(item);
        }
        json out{{"path", path}, {"container", containerPath}, {"changed", changed}, {"changes", list}};
        if (!failures.empty() && failures.front()) out["error"] = errorJSON(failures.front());
        printJSON(out);
        // The error lines still go to stderr; the object above already holds the error.
        setJSONErrors(false);
    } else {
        for (const auto &change : changes) {
            char text[64];
            if (change.fromMode)
                std::printf("restored permissions (%s -> %s) on %s\n", modeText(*change.fromMode).c_str(),
                            modeText(*change.toMode).c_str(), quote(change.path).c_str());
            if (change.fromFlags) {
                std::snprintf(text, sizeof text, "(0x%x -> 0x%x)", *change.fromFlags, *change.toFlags);
                std::printf("replaced file flags %s on %s\n", text, quote(change.path).c_str());
            }
        }
        if (!changed && failures.empty()) std::puts("nothing to repair");
    }
    for (const auto &failure : failures)
        reportError(failure);
    return failures.empty() ? kExitOK : kExitError;
}

Registration registrationRepairCommand("repair", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand(
        "repair", "restore the owner's access to a path inside a container and clear blocking flags");
    auto path = std::make_shared<std::string>();
    cmd->add_option("PATH", *path, "the item to repair, inside Library/Containers/IDENTIFIER")->required();
    cmd->add_flag("--owner", ctx.keepsPrivileges,
                  "as root: give the container's items back to the home's owner instead");
    cmd->callback([&ctx, status, path] { *status = runRepair(ctx, *path, ctx.keepsPrivileges); });
});

} // namespace
} // namespace orlctl
