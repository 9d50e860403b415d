/*
 * Answers both creation calls with null and, if the caller passed an error pointer, an error in
 * the code-signing domain.
 */
#include <orl/CodeIdentity.h>

// Reading signed bundles is not built yet: every creation fails with a clear error.
std::shared_ptr<const StaticCodeIdentity> StaticCodeIdentity::createWithURL(const orl::URL &bundle,
                                                                           ErrorRef *error) {
    // A null `error` is allowed; the null result is then the caller's sign of failure.
    if (error)
        *error = HostError::make(orl::kCodeSigningErrorDomain, 1,
                                 {{orl::kLocalizedDescriptionKey,
                                   "reading application bundles is not supported yet: " + bundle.path()},
                                  {orl::kFilePathErrorKey, bundle.path()}});
    return nullptr;
}

// The data is not examined, so the result is the same for every input.
CodeRequirementRef CodeRequirement::requirementWithData(const std::vector<uint8_t> &, ErrorRef *error) {
    if (error)
        *error = HostError::withDescription(orl::kCodeSigningErrorDomain, 2,
                                            "compiled requirements are not supported yet");
    return nullptr;
}
