#include <orl/HostFileManager.h>
#include <orl/ORLContainerActionSymlink.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "actions/ActionSupport.h"
#include "actions/IsFileNotFoundError.h"
#include "essentials/ErrorSlot.h"
#include "fs/ContainerRun.h"

#include <fmt/format.h>
#include <vector>

namespace {

// The target `target` written relative to the folder of the link `link`: the components the two
// paths share from the start (compared with case) are dropped, then one ".." for each folder left
// between the shared ancestor and the link's folder, then the rest of the target.
std::string relativeTarget(const std::string &link, const std::string &target) {
    std::vector<std::string> a = orl::path::components(link);
    std::vector<std::string> b = orl::path::components(target);
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    size_t ups = a.size() - common;
    if (ups > 0) --ups; // the link's own name
    std::string out;
    for (size_t i = 0; i < ups; ++i)
        out = orl::path::appendingComponent(out, "..");
    for (size_t i = common; i < b.size(); ++i)
        out = orl::path::appendingComponent(out, b[i]);
    return out;
}

} // namespace

std::shared_ptr<const ORLContainerActionSymlink>
ORLContainerActionSymlink::initWithTargetPath(const std::string &targetPath, const std::string &linkPath) {
    return std::shared_ptr<const ORLContainerActionSymlink>(
        new ORLContainerActionSymlink(linkPath, targetPath));
}

std::string ORLContainerActionSymlink::description() const {
    return fmt::format("symlink \"{}\" to \"{}\"", _linkSpec, _destSpec);
}

std::string ORLContainerActionSymlink::className() const {
    return "ORLContainerActionSymlink";
}

bool ORLContainerActionSymlink::performWithContainer(ORLMutableContainer &container,
                                                     HostFileManager &fileManager, ErrorRef *error) const {
    orl::ErrorSlot slot(error);

    // Both evaluated before either is looked at; only the link is mapped into the container.
    orl::ContainerRun run(container, fileManager);
    if (!run.lock(error)) return false;
    auto linkURL = orl::evaluateSpecification(run, _linkSpec, orl::Rebase::IntoContainer, slot);
    auto targetURL = orl::evaluateSpecification(run, _destSpec, orl::Rebase::Never, slot);
    if (!linkURL || !targetURL) return false;
    const std::string link = linkURL->path();

    // On the home volume the content is relative to the link's folder.
    const std::string content =
        container.personaVolume() ? targetURL->path() : relativeTarget(link, targetURL->path());

    // The link's folder.
    if (!orl::makeParentFolder(link, run, slot)) return false;

    // What stands at the link's place: the wanted link stays, anything else is archived.
    std::string writable;
    if (!orl::writablePath(run, link, &writable, slot)) return false;
    ErrorRef readError;
    auto existing = fileManager.destinationOfSymbolicLink(writable, &readError);
    const bool notALink =
        readError && readError->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileReadUnknown);
    if (existing && *existing == content) return true;
    if (existing || notALink) {
        if (!container.backupFile(*linkURL, fileManager, slot)) {
            if (!orl::isFileNotFoundError(*slot)) return false;
            slot->reset();
        }
    }

    // The link itself.
    if (!orl::writablePath(run, link, &writable, slot)) return false;
    return fileManager.createSymbolicLink(writable, content, error);
}
