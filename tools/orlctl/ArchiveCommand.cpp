// orlctl archive list SIGNING-ID [RELATIVE-PATH]: lists the archived copies of a path of an
// application's container, newest first, one a line:
//   <date> <type> <size> <absolute path>
// The date is the copy's status-change time in UTC, ISO 8601 with microseconds and "Z"
// (2024-01-15T22:30:12.340000Z); the type is regular, directory, symlink, socket, character,
// block or unknown. With --json: {"archived": [...]}, objects with the keys "date", "type", "size"
// and "path". Relative paths match ignoring case; nothing archived prints nothing (or an empty
// list). The container is opened read-only first, so a malformed container gives the opening's
// error and a missing one "no such container: PATH" (exit 3).
//
// Without a path it lists everything archived, by archive folder, one item a line:
//   <folder>  <stamp as UTC>  <type> <size>  <relative path>
// then "retention: <days> days; <n> archive folders older (orlctl archive prune ID)". An item is
// a file, link or other non-folder, or a folder that holds nothing. --json: {"retentionDays",
// "expiredFolders", "items": [{"folder", "stamp", "type", "size", "path"}...]}.
#include "Command.h"

#include <orl/ArchiveContents.h>
#include <orl/ContainerRemoval.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerArchivedFile.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace orlctl {
namespace {

const char *typeName(orl::FileType type) {
    switch (type) {
    case orl::FileType::Regular:
        return "regular";
    case orl::FileType::Directory:
        return "directory";
    case orl::FileType::SymbolicLink:
        return "symlink";
    case orl::FileType::Socket:
        return "socket";
    case orl::FileType::CharacterSpecial:
        return "character";
    case orl::FileType::BlockSpecial:
        return "block";
    default:
        return "unknown";
    }
}

// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC).
std::string isoDate(double seconds) {
    double whole = std::floor(seconds);
    auto micros = static_cast<long>(std::llround((seconds - whole) * 1e6));
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    const auto t = static_cast<time_t>(whole);
    struct tm utc {};
    if (!gmtime_r(&t, &utc)) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    return text;
}

int runListEverything(const Context &ctx, const std::shared_ptr<ORLContainer> &container) {
    ErrorRef error;
    auto items = orl::listArchiveContents(container->containerPath(), &error);
    if (!items) return reportError(error);
    const double retention = double(orl::kDefaultArchiveRetentionDays) * 86400;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::string> expired;
    for (const auto &item : *items)
        if (item.folderTime && *item.folderTime < now - retention &&
            (expired.empty() || expired.back() != item.folder))
            expired.push_back(item.folder);
    if (ctx.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto &item : *items)
            list.push_back(
                {{"folder", item.folder},
                 {"stamp", item.folderTime ? nlohmann::json(isoDate(*item.folderTime)) : nlohmann::json()},
                 {"type", typeName(item.type)},
                 {"size", item.size},
                 {"path", item.relativePath}});
        printJSON(nlohmann::json{{"retentionDays", orl::kDefaultArchiveRetentionDays},
                                 {"expiredFolders", expired.size()},
                                 {"items", list}});
        return kExitOK;
    }
    for (const auto &item : *items)
        std::printf("%s  %s  %-9s %12llu  %s\n", quote(item.folder).c_str(),
                    item.folderTime ? isoDate(*item.folderTime).c_str() : "unknown", typeName(item.type),
                    static_cast<unsigned long long>(item.size), quote(item.relativePath).c_str());
    std::printf("retention: %u days; %zu archive folders older (orlctl archive prune %s)\n",
                orl::kDefaultArchiveRetentionDays, expired.size(),
                quote(container->containerPath().substr(container->containerPath().rfind('/') + 1)).c_str());
    return kExitOK;
}

int runList(const Context &ctx, const std::string &signingId,
            const std::optional<std::string> &relativePath) {
    ErrorRef error;
    std::shared_ptr<ORLContainer> container;
    try {
        container = ctx.home ? ORLContainer::containerForAppSigningId(signingId, ctx.home, &error)
                             : ORLContainer::containerForAppSigningId(signingId, &error);
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!container) return reportOpenFailure(error, containerPathForSigningId(ctx, signingId));
    if (!relativePath) return runListEverything(ctx, container);
    auto files = container->archivedFilesMatchingPath(*relativePath, &error);
    if (!files) return reportError(error);

    if (ctx.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto &file : *files)
            list.push_back({{"date", isoDate(file->fileCreationDate())},
                            {"type", typeName(file->fileType())},
                            {"size", file->fileSize()},
                            {"path", file->absolutePath()}});
        printJSON(nlohmann::ordered_json{{"archived", list}});
        return kExitOK;
    }
    for (const auto &file : *files)
        std::printf("%s  %-9s %12llu  %s\n", isoDate(file->fileCreationDate()).c_str(),
                    typeName(file->fileType()), static_cast<unsigned long long>(file->fileSize()),
                    quote(file->absolutePath()).c_str());
    return kExitOK;
}

Registration registrationArchiveCommand("archive", [](CLI::App &app, Context &ctx, int *status) {
    CLI::App *archive = &commandGroup(app, "archive", "inspect the archive of a container");

    struct Arguments {
        std::string signingId;
        std::string relativePath;
    };
    auto args = std::make_shared<Arguments>();
    CLI::App *list = archive->add_subcommand("list", "list the archived copies of a path, newest first");
    list->add_option("SIGNING-ID", args->signingId, "the application's signing identifier")->required();
    auto *path = list->add_option("RELATIVE-PATH", args->relativePath,
                                  "the path relative to the container's Data directory (none: everything)");
    list->callback([&ctx, status, args, path] {
        *status = runList(ctx, args->signingId,
                          path->count() ? std::optional<std::string>(args->relativePath) : std::nullopt);
    });
});

} // namespace
} // namespace orlctl
