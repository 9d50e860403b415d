// The check a launcher makes before it starts an application in its container, in one call:
// the bundle is read and validated once (StaticCodeIdentity::createValidatedWithURL), it must be
// sandboxed, its container must open, and the container's access-control list must allow the code.
// What the check validated is handed back, so that the launcher starts what was checked and reads
// nothing of the bundle again by path.
//
// A launcher's sequence:
//
//   ErrorRef error;
//   auto checked = orl::checkApplicationForLaunch(orl::URL::fileURLWithPath(app), home, &error);
//   if (!checked) { report(error); return; }       // nothing starts
//   start(checked->code, checked->container);     // the launch description of that container
//
// checkContainerAllowsCode is the last step alone, for a caller that already holds a container
// (orlctl's open, upgrade, perform and resolve ask it before they act for an application).
//
// Who calls it: launchers and tools. Thread-safety: reentrant; each call has its own objects.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/ORLContainer.h>
#include <orl/URL.h>

#include <memory>
#include <optional>
#include <string>

namespace orl {

// What checkApplicationForLaunch validated and opened.
struct LaunchCheck {
    // The validated code identity of the bundle.
    StaticCodeIdentityRef code;
    // Its container, opened read-only.
    std::shared_ptr<ORLContainer> container;
};

// Whether `container`'s access-control list allows `code`. False with POSIX EPERM
// "application "<bundle or signing identifier>" is not allowed to use the container "<path>": its
// signer or code does not satisfy the container's requirements" when no requirement of the list
// is satisfied (another signer, contents changed, or another identifier that maps to the same
// folder).
ORL_EXPORT bool checkContainerAllowsCode(const ORLContainer &container, const CodeIdentity &code,
                                         ErrorRef *error = nullptr);

// Why `container`'s access-control list does not allow `code`, as a sentence for tools ("the
// container's requirements name the signing identifier "com.adv.Äpp", not "com.adv.App"", "it is
// signed by SHA256:..., the container requires SHA256:...", "its contents do not match its
// signature: ..."); empty when the list allows it.
ORL_EXPORT std::string whyContainerRefusesCode(const ORLContainer &container, const StaticCodeIdentity &code);

// Validates the bundle at `bundle`, checks that it is sandboxed, opens its container for
// `homeDirectory` (the persona volume when there is one) read-only and checks that the
// container's access-control list allows it. Absent on failure, with the error of reading the
// bundle (kCodeSigningErrorDomain), the validation's error when its contents do not match its
// signature, ORLContainerErrorNotSandboxed "application is not Velmed", the opening's error
// (no container: the application must be created first), or checkContainerAllowsCode's error.
ORL_EXPORT std::optional<LaunchCheck>
checkApplicationForLaunch(const URL &bundle, const std::optional<std::string> &homeDirectory,
                          ErrorRef *error = nullptr);

} // namespace orl
