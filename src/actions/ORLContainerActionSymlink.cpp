#include <orl/HostFileManager.h>
#include <orl/ORLContainerActionSymlink.h>
#include <orl/ORLMutableContainer.h>
#include <orl/Path.h>

#include "actions/ActionSupport.h"
#include "actions/IsFileNotFoundError.h"
#include "essentials/ErrorSlot.h"
#include "fs/ContainerRun.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <unistd.h>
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

// The common case in one walk: the link's folder, strictly inside the container, found by the
// kernel beneath the run's container directory with no link on the way (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), and then, in that folder's descriptor, either the wanted link already
// there or nothing at the link's name, where the link is made (symlinkat). True when that settled
// the action; false when it could not (a folder with a link on the way or missing, something else
// at the name, any failure): the caller then takes the steps by the path, which make the folder,
// archive what stands in the way and report what fails, as before. Only for a file manager that
// works from the run's descriptors, whose own changes of the tree forget the kept folders: so does
// this one.
bool linkInKernelFoundFolder(orl::ContainerRun &run, const std::string &link, const std::string &content) {
    if (!run.fileManagerConfines()) return false;
    // (openBeneath refuses a folder that is not strictly inside the container.)
    const std::string folder = orl::path::normalized(orl::path::deletingLastComponent(link));
    const std::string name = orl::path::lastComponent(link);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        link.find('\0') != std::string::npos || content.find('\0') != std::string::npos ||
        orl::path::normalized(link) != orl::path::appendingComponent(folder, name))
        return false;
    orl::ScopedDescriptor found =
        run.openBeneath(folder, O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
    if (!found.valid()) return false;
    std::vector<char> buffer(content.size() + 2);
    const ssize_t n = readlinkat(found.get(), name.c_str(), buffer.data(), buffer.size());
    if (n >= 0)
        return static_cast<size_t>(n) == content.size() && std::memcmp(buffer.data(), content.data(), n) == 0;
    if (errno != ENOENT || symlinkat(content.c_str(), found.get(), name.c_str()) != 0) return false;
    run.forgetKeptFolders();
    return true;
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

    if (linkInKernelFoundFolder(run, link, content)) return true;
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
