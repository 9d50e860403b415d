/*
 * Turns an identifier into the path of an existing container directory, and supplies what commands
 * on whole containers share: size text, a transient progress line and a repeated layout. Lookups
 * report their own failure and store the exit code, so a caller only has to return when it gets
 * nothing. The progress line is written to stderr, apart from the results on stdout, and has to be
 * cleared before other text is printed.
 */
#include "ContainerArgument.h"
#include "ProgressLine.h"

#include <orl/HostFileManager.h>
#include <orl/ORLContainer.h>
#include <orl/ORLMutableContainer.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace orlctl {

std::string homeFor(const Context &ctx) {
    return ctx.home ? *ctx.home : orl::processHomeDirectory();
}

std::optional<std::string> existingContainer(const Context &ctx, const std::string &id, int *status) {
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(
        id, ORLContainer::currentPersonaOrHomeDirectoryOverride(homeFor(ctx)));
    if (!url) {
        *status = reportFailure("no container location for \"" + id + "\"", kToolErrorNoContainerLocation);
        return std::nullopt;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link at this place is refused even if it leads to
    // a folder.
    if (::lstat(url->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *status = reportFailure("no container for " + id + " at " + url->path(), kToolErrorNotFound);
        return std::nullopt;
    }
    return url->path();
}

std::string sizeText(uint64_t bytes) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    size_t unit = 0;
    // Stops at the last unit, so larger sizes just grow in TiB. For 1572864 bytes two divisions
    // give 1.5 and "1.5 MiB".
    while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

TransferLine::TransferLine(std::string what)
    : _what(std::move(what)), _terminal(::isatty(STDERR_FILENO) == 1) {}

TransferLine::~TransferLine() {
    clear();
}

orl::TransferProgress TransferLine::progress() {
    if (!_terminal) return {};
    // The callback keeps a pointer to this object, so the TransferLine must outlive every use of
    // it.
    return [this](uint64_t bytes, uint64_t entries) {
        std::fprintf(stderr, "\r\033[K%s: %s, %llu entries", quote(_what).c_str(), sizeText(bytes).c_str(),
                     static_cast<unsigned long long>(entries));
        std::fflush(stderr);
        _drawn = true;
    };
}

void TransferLine::clear() {
    if (_drawn) std::fprintf(stderr, "\r\033[K");
    _drawn = false;
}

int layOutAgain(const Context &ctx, const std::string &containerPath, uint64_t *to,
                std::vector<std::pair<std::string, std::string>> *archived) {
    ErrorRef error;
    try {
        auto container = ORLMutableContainer::containerAtPath(homeFor(ctx), containerPath, nullptr, &error);
        if (!container) return reportError(error);
        container->resetVersion();
        ProgressLine progress(ctx, {});
        const bool ok = container->upgradeAndReturnError(progress, &error);
        progress.clear();
        // Copied and printed before the result is checked, so items archived before a failed
        // upgrade are still made known. `*to` is set only on success.
        if (archived) *archived = progress.archived();
        if (!ctx.json) progress.printArchived();
        if (!ok) return reportError(error);
        *to = container->version();
        if (!ctx.json) std::printf("version: 0 -> %llu\n", static_cast<unsigned long long>(*to));
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    return kExitOK;
}

} // namespace orlctl
