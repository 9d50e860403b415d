// orlctl info (APP | SIGNING-ID): opens an existing container read-only and prints what its
// metadata says. An argument that names an existing directory or ends in ".app" (see namesBundle)
// is an application bundle (its container, for --home or the user's home; a missing bundle is
// "no application bundle at PATH"); anything else is a signing identifier (its container in the
// persona volume, else --home, else the user's home). Nothing on disk is changed, except
// that opening moves a "Data" entry that is not a directory out of the way.
//
// Text output, one "name: value" line each: container, data, version, current version, latest
// schema, legacy, migration (the "MigrationState": "finished" when there is none, "pending" while
// creation's migration has not finished, "skipped" while it waits for a trusted signer),
// requirements, and for an application, allows code and signer trusted (whether the signer trust
// store trusts its signer for its identifier, and why), "allows code: no (<why>)" when the
// container refuses it. --json prints one object with the keys containerPath, dataPath, version,
// currentVersion, hasLatestSchema, legacy, migrationState, aclCount and, for an application,
// allowsCode, refusedBecause (when it refuses) and signerTrusted. --size adds "data size" and
// "archive size" (Data and OldData, links counted as themselves; dataBytes and archiveBytes), and
// signerTrustReason in JSON. A container that is not there is "no such container: PATH" (exit 3).
#include "Command.h"

#include <orl/CodeIdentity.h>
#include <orl/ContainerListing.h>
#include <orl/HostFileManager.h>
#include <orl/LaunchCheck.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerSchema.h>
#include <orl/SignerTrustStore.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

const char *yesNo(bool value) {
    return value ? "yes" : "no";
}

// What info says about an application and its container.
struct ApplicationFacts {
    std::optional<bool> allowsCode;
    std::string refusal; // why the container does not allow it
    std::optional<orl::SignerTrust> trust;
};

// The container of the bundle at `app` and the facts about the two; one validation of the bundle
// answers every question.
std::shared_ptr<ORLContainer> openForApplication(const Context &ctx, const std::string &app,
                                                 ApplicationFacts &facts, ErrorRef *error) {
    auto identity = StaticCodeIdentity::createValidatedWithURL(orl::URL::fileURLWithPath(app), nullptr);
    auto container = ORLContainer::containerForCodeIdentity(
        identity, ctx.home ? ctx.home : std::optional<std::string>(orl::processHomeDirectory()), error);
    if (!container) return nullptr;
    facts.allowsCode = container->requirementACL()->allowsCode(*identity);
    if (!*facts.allowsCode) facts.refusal = orl::whyContainerRefusesCode(*container, *identity);
    facts.trust = identity->signerTrust(*orl::SignerTrustStore::loadDefault());
    return container;
}

// The text lines of the facts.
void printApplicationFacts(const ApplicationFacts &facts) {
    if (!facts.allowsCode) return;
    if (facts.refusal.empty())
        std::printf("allows code: %s\n", yesNo(*facts.allowsCode));
    else
        std::printf("allows code: no (%s)\n", oneLine(facts.refusal).c_str());
}

int runContainerInfo(const Context &ctx, const std::string &argument, bool withSizes) {
    ErrorRef error;
    std::shared_ptr<ORLContainer> container;
    ApplicationFacts facts; // for an application only
    const auto &[allowsCode, refusal, trust] = facts;
    try {
        if (namesBundle(argument)) {
            int status = kExitOK;
            if (!requireBundle(argument, &status)) return status;
            container = openForApplication(ctx, argument, facts, &error);
        } else {
            container = ctx.home ? ORLContainer::containerForAppSigningId(argument, ctx.home, &error)
                                 : ORLContainer::containerForAppSigningId(argument, &error);
        }
    } catch (const orl::HostException &e) { // a broken installation: the schema cannot be read
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    if (!container)
        return reportOpenFailure(error, namesBundle(argument) ? containerPathForBundle(ctx, argument)
                                                              : containerPathForSigningId(ctx, argument));

    const uint64_t currentVersion = container->schema()->currentVersion();
    std::optional<orl::TreeSize> dataSize, archiveSize;
    if (withSizes) {
        dataSize = orl::measureTree(container->dataPath(), &error);
        if (dataSize) archiveSize = orl::measureTree(container->containerPath() + "/OldData", &error);
        if (!archiveSize) return reportError(error);
    }
    if (ctx.json) {
        json out{{"containerPath", container->containerPath()},
                 {"dataPath", container->dataPath()},
                 {"version", container->version()},
                 {"currentVersion", currentVersion},
                 {"hasLatestSchema", container->hasLatestSchema()},
                 {"legacy", container->isLegacy()},
                 {"migrationState", container->migrationState().value_or("finished")},
                 {"aclCount", container->requirementACL()->count()}};
        if (allowsCode) out["allowsCode"] = *allowsCode;
        if (!refusal.empty()) out["refusedBecause"] = refusal;
        if (trust) out["signerTrusted"] = trust->trusted, out["signerTrustReason"] = trust->reason;
        if (dataSize) out["dataBytes"] = dataSize->bytes;
        if (archiveSize) out["archiveBytes"] = archiveSize->bytes;
        printJSON(out);
        return kExitOK;
    }
    std::printf("container: %s\n", quote(container->containerPath()).c_str());
    std::printf("data: %s\n", quote(container->dataPath()).c_str());
    std::printf("version: %llu\n", static_cast<unsigned long long>(container->version()));
    std::printf("current version: %llu\n", static_cast<unsigned long long>(currentVersion));
    std::printf("latest schema: %s\n", yesNo(container->hasLatestSchema()));
    std::printf("legacy: %s\n", yesNo(container->isLegacy()));
    std::printf("migration: %s\n", oneLine(container->migrationState().value_or("finished")).c_str());
    std::printf("requirements: %zu\n", container->requirementACL()->count());
    printApplicationFacts(facts);
    if (trust)
        std::printf("signer trusted: %s (%s)\n", yesNo(trust->trusted), oneLine(trust->reason).c_str());
    if (dataSize) std::printf("data size: %llu\n", static_cast<unsigned long long>(dataSize->bytes));
    if (archiveSize) std::printf("archive size: %llu\n", static_cast<unsigned long long>(archiveSize->bytes));
    return kExitOK;
}

Registration registrationInfoCommand("info", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("info", "open an existing container read-only and describe it");
    auto argument = std::make_shared<std::string>();
    auto withSizes = std::make_shared<bool>(false);
    cmd->add_option("APP|SIGNING-ID", *argument, "an application bundle, or a signing identifier")
        ->required();
    cmd->add_flag("--size", *withSizes, "count the bytes of Data and of the archive");
    cmd->callback(
        [&ctx, status, argument, withSizes] { *status = runContainerInfo(ctx, *argument, *withSizes); });
});

} // namespace
} // namespace orlctl
