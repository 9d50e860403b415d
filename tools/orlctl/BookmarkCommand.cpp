// orlctl bookmark create PATH [-o FILE]: writes bookmark data for the item at PATH to FILE (which
// must not exist), or to stdout when that is a file or a pipe: binary data is never written to a
// terminal. --json prints {"path", "data": <the data in base64>} instead, or with -o
// {"path", "output", "size"}. orlctl bookmark resolve FILE: prints the path the bookmark data in
// FILE leads to now, and "(moved)" after it when the document was found at another path; the
// error when it does not resolve or is malformed. --json: {"path", "moved"}.
#include "Command.h"

#include <orl/Bookmark.h>
#include <orl/HostFileManager.h>
#include <orl/Path.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? orl::path::appendingComponent(cwd, path) : path;
}

int runCreate(const Context &ctx, const std::string &path, const std::string &output) {
    ErrorRef error;
    const std::string item = absolute(path);
    auto data = orl::Bookmark::bookmarkDataForPath(item, &error);
    if (!data) return reportError(error);
    if (ctx.json && output.empty()) {
        printJSON(json{{"path", item}, {"data", base64(*data)}});
        return kExitOK;
    }
    if (output.empty() && ::isatty(STDOUT_FILENO) == 1)
        return reportFailure("bookmark data is binary: give -o FILE, send it to a pipe, or use --json",
                             kToolErrorTerminal);
    FILE *out = output.empty() ? stdout : std::fopen(output.c_str(), "wbx");
    if (!out) return reportError(HostError::posix(errno, "cannot create", output));
    const bool ok = std::fwrite(data->data(), 1, data->size(), out) == data->size();
    if ((out == stdout ? std::fflush(out) != 0 : std::fclose(out) != 0) || !ok)
        return reportFailure("cannot write bookmark data");
    if (ctx.json) printJSON(json{{"path", item}, {"output", output}, {"size", data->size()}});
    return kExitOK;
}

int runResolve(const Context &ctx, const std::string &file) {
    ErrorRef error;
    auto bytes = HostFileManager().contentsOfFile(absolute(file), &error);
    if (!bytes) return reportError(error);
    bool moved = false;
    auto url = orl::Bookmark::resolveBookmarkData(
        *bytes, orl::BookmarkResolutionWithoutUI | orl::BookmarkResolutionWithoutMounting, &moved, &error);
    if (!url) return reportError(error);
    if (ctx.json)
        printJSON(json{{"path", url->path()}, {"moved", moved}});
    else
        std::printf("%s%s\n", oneLine(url->path()).c_str(), moved ? " (moved)" : "");
    return kExitOK;
}

Registration registrationBookmarkCommand("bookmark", [](CLI::App &app, Context &ctx, int *status) {
    auto &group = commandGroup(app, "bookmark", "bookmark data that finds documents again");
    auto *create = group.add_subcommand("create", "write bookmark data for an item");
    auto path = std::make_shared<std::string>();
    auto output = std::make_shared<std::string>();
    create->add_option("PATH", *path, "the item")->required();
    create->add_option("-o,--output", *output, "the file to write (must not exist); default stdout");
    create->callback([&ctx, status, path, output] { *status = runCreate(ctx, *path, *output); });

    auto *resolve = group.add_subcommand("resolve", "print where bookmark data leads");
    auto file = std::make_shared<std::string>();
    resolve->add_option("FILE", *file, "a file holding bookmark data")->required();
    resolve->callback([&ctx, status, file] { *status = runResolve(ctx, *file); });
});

} // namespace
} // namespace orlctl
