/*
 * Decides whether an application may run in its container, and words the reason when it may not.
 * checkApplicationForLaunch validates the code at a bundle, opens the container belonging to it
 * and lets checkContainerAllowsCode ask the container's requirement list; the first step that
 * fails ends the check. whyContainerRefusesCode repeats the list's verdict and then looks for the
 * difference to report, without changing the decision.
 */
#include <orl/LaunchCheck.h>

#include <orl/BundleRequirement.h>
#include <orl/ORLContainerACL.h>
#include <orl/ORLContainerErrors.h>
#include <orl/SigningKey.h>

#include <cerrno>
#include <fmt/format.h>

namespace orl {

bool checkContainerAllowsCode(const ORLContainer &container, const CodeIdentity &code, ErrorRef *error) {
    const ORLContainerACLRef acl = container.requirementACL();
    // A container without a list refuses the code just as a list that does not match does.
    if (acl && acl->allowsCode(code)) return true;
    const std::string who = code.location() ? code.location()->path() : code.signingIdentifier();
    return containerSetError(error, kPOSIXErrorDomain, EPERM,
                             fmt::format("application \"{}\" is not allowed to use the container \"{}\": its "
                                         "signer or code does not satisfy the container's requirements",
                                         who, container.containerPath()));
}

std::string whyContainerRefusesCode(const ORLContainer &container, const StaticCodeIdentity &code) {
    const ORLContainerACLRef acl = container.requirementACL();
    if (acl && acl->allowsCode(code)) return {};
    if (!acl || acl->count() == 0) return "the container has no requirements";
    // Validity comes before the requirements: when the contents do not match the signature,
    // comparing identifier or signer would name the wrong cause. A recorded error is used first,
    // and checkValidity runs only for code not yet validated.
    if (ErrorRef invalid = code.validationError())
        return "its contents do not match its signature: " + invalid->localizedDescription().value_or("");
    if (!code.isValidated() && !code.checkValidity(nullptr)) return "its contents do not match its signature";
    // Say what the first requirement asks for and how the code differs.
    for (const CodeRequirementRef &requirement : acl->requirements()) {
        auto data = requirement->data();
        auto parsed = BundleRequirement::fromData(data.data(), data.size());
        // Requirements that do not parse as a BundleRequirement are passed over. The first one
        // that does always returns from the loop, so the general sentence at the end is reached
        // only when none could be parsed.
        if (!parsed) continue;
        if (parsed->identifier() != code.signingIdentifier())
            return fmt::format("the container's requirements name the signing identifier \"{}\", not \"{}\"",
                               parsed->identifier(), code.signingIdentifier());
        // The identifiers agree from here on, so the difference lies in the signer or the digest.
        if (parsed->kind() == BundleRequirement::Kind::SignerKey)
            return code.signerKey()
                       ? fmt::format("it is signed by {}, the container requires {}",
                                     code.signerDescription(), SigningKey::fingerprint(parsed->value()))
                       : fmt::format("it is signed ad hoc, the container requires {}",
                                     SigningKey::fingerprint(parsed->value()));
        return code.signerKey()
                   ? fmt::format("it is signed by {}, the container requires an ad-hoc signed code",
                                 code.signerDescription())
                   : "its code digest is not the one the container requires";
    }
    return "its signer or code does not satisfy the container's requirements";
}

std::optional<LaunchCheck> checkApplicationForLaunch(const URL &bundle,
                                                     const std::optional<std::string> &homeDirectory,
                                                     ErrorRef *error) {
    auto code = StaticCodeIdentity::createValidatedWithURL(bundle, error);
    if (!code) return std::nullopt;
    // A code object can come back together with a validation error, so a non-null `code` alone is
    // not enough to go on.
    if (ErrorRef invalid = code->validationError()) {
        storeError(error, invalid);
        return std::nullopt;
    }
    if (!code->isVelmed()) {
        containerSetError(error, kORLContainerErrorDomain, ORLContainerErrorNotSandboxed,
                          "application is not Velmed");
        return std::nullopt;
    }
    auto container = ORLContainer::containerForCodeIdentity(code, homeDirectory, error);
    if (!container) return std::nullopt;
    if (!checkContainerAllowsCode(*container, *code, error)) return std::nullopt;
    return LaunchCheck{code, container};
}

} // namespace orl
