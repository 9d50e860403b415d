// orlctl archive restore SIGNING-ID RELATIVE-PATH [--to PATH] [--replace]: copies the newest
// archived regular file for a path (relative to the data directory, compared ignoring case) from
// the container's archive back into its data directory, at its own place or at PATH (relative to
// the data directory, or absolute inside it). Missing folders on the way are made inside the data directory
// first (as the mkdir action makes them: a link on the way that leads out of the container is refused).
// Nothing is replaced: when an item is already there the command fails, unless --replace, which
// first moves that item into the archive ("archived <item> -> <place>"). The archive keeps its copy.
// Both ends are resolved beneath the container directory (a link out of it is refused).
//
// Output: "<archived path> -> <restored path>"; --json prints {"action": "restore", "source":
// <archived path>, "destination": <restored path>, "result": "restored"}. A container that is not
// there is "no such container: PATH" (exit 3).
#include "Command.h"

#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerArchivedFile.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>
#include <orl/URL.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

struct RestoreArguments {
    std::string signingId;
    std::string relativePath;
    std::string to;
    bool replace = false;
};

int runRestore(const Context &ctx, const RestoreArguments &args) {
    const std::string home = ctx.home ? *ctx.home : orl::processHomeDirectory();
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(
        args.signingId, ORLContainer::currentPersonaOrHomeDirectoryOverride(home));
    ErrorRef error;
    std::shared_ptr<ORLMutableContainer> container;
    try {
        container =
            ORLMutableContainer::containerAtPath(home, url ? url->path() : std::string(), nullptr, &error);
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!container) return reportOpenFailure(error, url ? url->path() : std::string());

    auto archived = container->archivedFilesMatchingPath(args.relativePath, &error);
    if (!archived) return reportError(error);
    // Newest first: the first regular file is the one to restore.
    ORLContainerArchivedFileRef newest;
    for (const auto &file : *archived) {
        if (file->fileType() == orl::FileType::Regular) {
            newest = file;
            break;
        }
    }
    if (!newest)
        return reportFailure("no archived file for \"" + args.relativePath + "\" in " +
                                 container->containerPath(),
                             kToolErrorNotFound);

    ORLContainerFileManager fileManager(container);
    std::string restored = orl::path::appendingComponent(container->dataPath(), newest->relativePath());
    if (!args.to.empty()) {
        restored =
            args.to[0] == '/' ? args.to : orl::path::appendingComponent(container->dataPath(), args.to);
        if (!orl::path::isAtOrUnder(restored, container->dataPath()) || restored == container->dataPath() ||
            restored.find("/../") != std::string::npos || restored.ends_with("/.."))
            return reportUsage("--to must name a place inside the data directory " + container->dataPath());
    }
    const std::string folder = orl::path::deletingLastComponent(restored);
    if (!fileManager.fileExists(folder)) {
        // The folder is named by a path specification: a name holding a variable reference cannot be.
        if (folder.find("${") != std::string::npos)
            return reportFailure("cannot make the folder \"" + folder + "\": its name holds \"${\"");
        if (!ORLContainerAction::actionMakeDirectory(folder)->performWithContainer(*container, fileManager,
                                                                                   &error))
            return reportError(error);
    }
    std::optional<std::string> displaced;
    if (args.replace) {
        auto backup = container->backupURL();
        ErrorRef backupError;
        if (container->backupFile(orl::URL::fileURLWithPath(restored), fileManager, &backupError)) {
            const std::string relative = restored.substr(container->dataPath().size() + 1);
            if (backup &&
                fileManager.attributesOfItem(orl::path::appendingComponent(backup->path(), relative)))
                displaced = orl::path::appendingComponent(backup->path(), relative);
        } else if (!(backupError && backupError->isDomain(orl::kPOSIXErrorDomain, ENOENT))) {
            return reportError(backupError);
        }
    }
    const bool copied = args.to.empty() ? container->restoreFile(*newest, fileManager, &error)
                                        : fileManager.copyItem(newest->absolutePath(), restored, &error);
    if (!copied) return reportError(error);
    if (ctx.json) {
        json out{{"action", "restore"},
                 {"source", newest->absolutePath()},
                 {"destination", restored},
                 {"result", "restored"}};
        if (displaced) out["archived"] = archivedJSON(restored, *displaced);
        printJSON(out);
    } else {
        if (displaced) std::printf("archived %s -> %s\n", quote(restored).c_str(), quote(*displaced).c_str());
        std::printf("%s -> %s\n", quote(newest->absolutePath()).c_str(), quote(restored).c_str());
    }
    return kExitOK;
}

Registration registrationArchiveRestoreCommand("archive", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App &archive = commandGroup(app, "archive", "list and restore a container's archived files");
    // Whichever member of the group registers first made it; the group's text covers both.
    archive.description("list and restore a container's archived files");
    auto *cmd =
        archive.add_subcommand("restore", "copy the newest archived file for a path back into the container");
    auto args = std::make_shared<RestoreArguments>();
    cmd->add_option("SIGNING-ID", args->signingId, "the application's signing identifier")->required();
    cmd->add_option("RELATIVE-PATH", args->relativePath, "the file's path relative to the data directory")
        ->required();
    cmd->add_option("--to", args->to, "restore at this path (relative to the data directory) instead");
    cmd->add_flag("--replace", args->replace, "archive the item in the way first, then restore");
    cmd->callback([&ctx, status, args] { *status = runRestore(ctx, *args); });
});

} // namespace
} // namespace orlctl
