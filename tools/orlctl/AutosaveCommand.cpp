// orlctl autosave add BUNDLE-ID DOCUMENT: appends an entry whose "autosavedContentsBookmark" is
// bookmark data for DOCUMENT to "Library/Autosave Information/<BUNDLE-ID>.plist" of --home or the
// user's home (the real home, not a container), creating the file and its folder as needed. The
// file is replaced atomically. Prints "<file>: <N> entries"; --json {"file", "entries", "document"}.
#include "Command.h"

#include <orl/Bookmark.h>
#include <orl/HostFileManager.h>
#include <orl/ORLAtomicFileHandle.h>
#include <orl/ORLBundleIdPassesSanityCheck.h>
#include <orl/Path.h>
#include <orl/PropertyList.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace orlctl {
namespace {

int runAdd(const Context &ctx, const std::string &bundleId, const std::string &document) {
    ErrorRef error;
    if (!ORLBundleIdPassesSanityCheck(bundleId, &error)) return reportError(error);
    std::string docPath = document;
    if (docPath.empty() || docPath[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) docPath = orl::path::appendingComponent(cwd, docPath);
    }
    auto bookmark = orl::Bookmark::bookmarkDataForPath(docPath, &error);
    if (!bookmark) return reportError(error);

    const std::string home = ctx.home.value_or(orl::processHomeDirectory());
    const std::string folder = orl::path::appendingComponent(home, "Library/Autosave Information");
    const std::string file = orl::path::appendingComponent(folder, bundleId + ".plist");
    HostFileManager fm;
    orl::FileAttributes attributes;
    attributes.posixPermissions = 0700;
    if (!fm.createDirectory(folder, true, attributes, &error)) return reportError(error);

    orl::PlistArray entries;
    if (fm.fileExists(file)) {
        auto existing = orl::PropertyList::fromFile(file, &error);
        if (!existing) return reportError(error);
        if (!existing->asArray()) return reportFailure("\"" + file + "\" does not hold an array");
        entries = *existing->asArray();
    }
    entries.push_back(
        orl::PlistValue(orl::PlistDictionary{{"autosavedContentsBookmark", orl::PlistValue(*bookmark)}}));
    auto bytes = orl::PropertyList::toData(orl::PlistValue(entries), orl::PlistFormat::Binary, &error);
    if (!bytes) return reportError(error);
    auto handle = ORLAtomicFileHandle::fileHandleForWritingToURL(orl::URL::fileURLWithPath(file), &error);
    if (!handle) return reportError(error);
    if (!handle->writeData(*bytes, &error) || !handle->commitChangesAndReturnError(&error)) {
        handle->closeFile();
        return reportError(error);
    }
    if (ctx.json)
        printJSON(nlohmann::ordered_json{{"file", file}, {"entries", entries.size()}, {"document", docPath}});
    else
        std::printf("%s: %zu entries\n", quote(file).c_str(), entries.size());
    return kExitOK;
}

Registration registrationAutosaveCommand("autosave", [](CLI::App &app, Context &ctx, int *status) {
    auto &group = commandGroup(app, "autosave", "autosave information in the real home");
    auto *add =
        group.add_subcommand("add", "append a document's bookmark to an application's autosave information");
    auto bundleId = std::make_shared<std::string>();
    auto document = std::make_shared<std::string>();
    add->add_option("BUNDLE-ID", *bundleId, "the application's bundle identifier")->required();
    add->add_option("DOCUMENT", *document, "the autosaved document")->required();
    add->callback([&ctx, status, bundleId, document] { *status = runAdd(ctx, *bundleId, *document); });
});

} // namespace
} // namespace orlctl
