/*
 * Finds an existing container's path, from a validated bundle or else from a signing identifier,
 * and opens it for writing. Only the bundle branch has a code identity, so only there is the
 * access-control list checked.
 */
#include "OpenMutableContainer.h"

#include <orl/CodeIdentity.h>
#include <orl/LaunchCheck.h>
#include <orl/ORLContainer.h>
#include <orl/Path.h>
#include <orl/URL.h>

namespace orlctl {

std::shared_ptr<ORLMutableContainer> openMutableContainer(const Context &ctx, const std::string &app,
                                                          const std::string &signingId, ErrorRef *error) {
    const std::string home = ctx.home ? *ctx.home : orl::processHomeDirectory();
    if (!app.empty()) {
        // This one identity locates the container, opens it and is checked against its list, so
        // all three steps speak of the same code.
        CodeIdentityRef identity =
            StaticCodeIdentity::createValidatedWithURL(orl::URL::fileURLWithPath(app), error);
        if (!identity) return nullptr;
        auto url = ORLContainer::containerURLForCodeIdentity(identity, home, error);
        if (!url) return nullptr;
        auto container = ORLMutableContainer::containerAtPath(home, url->path(), identity, error);
        // Acting for an application needs the container's consent.
        if (container && !orl::checkContainerAllowsCode(*container, *identity, error)) return nullptr;
        return container;
    }
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(
        signingId, ORLContainer::currentPersonaOrHomeDirectoryOverride(home));
    // Without a URL the path is empty, and containerAtPath decides the outcome.
    return ORLMutableContainer::containerAtPath(home, url ? url->path() : std::string(), nullptr, error);
}

} // namespace orlctl
