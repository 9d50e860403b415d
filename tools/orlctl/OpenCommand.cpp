// orlctl open --app APP [--create] [--upgrade] [--fake] [--ignore-migration-failures]: obtains
// the writable container of the application bundle APP through the option bits (open; upgrade
// when opened; create or fake when it does not open) and describes it as info does, plus
// whether this call created it. A container whose access-control list does not allow the bundle
// is refused (exit 1).
//
// Text output, one "name: value" line each, as info prints them: container, data, version, current
// version, latest schema, legacy, requirements, allows code, signer trusted, then newly created.
// --json prints {"containerPath", "dataPath", "version", "currentVersion", "hasLatestSchema",
// "legacy", "aclCount", "allowsCode", "signerTrusted", "signerTrustReason", "newlyCreated"}. A
// bundle that is not there is "no application bundle at PATH"; a container that is not there,
// without --create or --fake, "no such container: PATH" (exit 3).
#include "Command.h"
#include "ProgressLine.h"

#include <orl/CodeIdentity.h>
#include <orl/HostFileManager.h>
#include <orl/LaunchCheck.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLMutableContainer.h>
#include <orl/SignerTrustStore.h>
#include <orl/URL.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

struct OpenFlags {
    std::string app;
    bool create = false, upgrade = false, fake = false, ignore = false;
};

int runOpen(const Context &ctx, const OpenFlags &flags) {
    int status = kExitOK;
    if (!requireBundle(flags.app, &status)) return status;
    const orl::URL bundle = orl::URL::fileURLWithPath(flags.app);
    const std::optional<std::string> home =
        ctx.home ? ctx.home : std::optional<std::string>(orl::processHomeDirectory());
    auto options = ORLMutableContainerOptions::None;
    if (flags.create) options |= ORLMutableContainerOptionCreate;
    if (flags.upgrade) options |= ORLMutableContainerOptionUpgrade;
    if (flags.fake) options |= ORLMutableContainerOptionFake;
    if (flags.ignore) options |= ORLMutableContainerOptionIgnoreMigrationFailures;
    ErrorRef error;
    std::shared_ptr<ORLMutableContainer> container;
    StaticCodeIdentityRef identity;
    try {
        ProgressLine progress(ctx, {});
        identity = StaticCodeIdentity::createValidatedWithURL(bundle, nullptr);
        container = ORLMutableContainer::containerForCodeIdentity(identity, home, options, progress, &error);
        progress.clear();
    } catch (const orl::HostException &e) {
        return reportFailure(e.reason());
    }
    if (!container) return reportOpenFailure(error, containerPathForBundle(ctx, flags.app));
    // A container is handed only to code that its access-control list allows.
    if (!identity || !orl::checkContainerAllowsCode(*container, *identity, &error)) return reportError(error);
    const uint64_t current = container->schema()->currentVersion();
    std::optional<bool> allowsCode;
    std::optional<orl::SignerTrust> trust;
    if (auto identity = StaticCodeIdentity::createWithURL(bundle, nullptr)) {
        allowsCode = container->requirementACL()->allowsCode(*identity);
        trust = identity->signerTrust(*orl::SignerTrustStore::loadDefault());
    }
    if (ctx.json) {
        json out{{"containerPath", container->containerPath()},
                 {"dataPath", container->dataPath()},
                 {"version", container->version()},
                 {"currentVersion", current},
                 {"hasLatestSchema", container->hasLatestSchema()},
                 {"legacy", container->isLegacy()},
                 {"migrationState", container->migrationState().value_or("finished")},
                 {"aclCount", container->requirementACL()->count()}};
        if (allowsCode) out["allowsCode"] = *allowsCode;
        if (trust) out["signerTrusted"] = trust->trusted, out["signerTrustReason"] = trust->reason;
        out["newlyCreated"] = container->isNewlyCreatedContainer();
        printJSON(out);
        return kExitOK;
    }
    const auto yesNo = [](bool value) { return value ? "yes" : "no"; };
    std::printf("container: %s\n", quote(container->containerPath()).c_str());
    std::printf("data: %s\n", quote(container->dataPath()).c_str());
    std::printf("version: %llu\n", static_cast<unsigned long long>(container->version()));
    std::printf("current version: %llu\n", static_cast<unsigned long long>(current));
    std::printf("latest schema: %s\n", yesNo(container->hasLatestSchema()));
    std::printf("legacy: %s\n", yesNo(container->isLegacy()));
    std::printf("migration: %s\n", quote(container->migrationState().value_or("finished")).c_str());
    std::printf("requirements: %zu\n", container->requirementACL()->count());
    if (allowsCode) std::printf("allows code: %s\n", yesNo(*allowsCode));
    if (trust) std::printf("signer trusted: %s (%s)\n", yesNo(trust->trusted), quote(trust->reason).c_str());
    std::printf("newly created: %s\n", yesNo(container->isNewlyCreatedContainer()));
    return kExitOK;
}

Registration registrationOpenCommand("open", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd =
        app.add_subcommand("open", "obtain an application's writable container through the option bits");
    auto flags = std::make_shared<OpenFlags>();
    cmd->add_option("--app", flags->app, "the application bundle")->required();
    cmd->add_flag("--create", flags->create, "create the container when it does not open");
    cmd->add_flag("--upgrade", flags->upgrade, "upgrade the container when it opens");
    cmd->add_flag("--fake", flags->fake, "make an in-memory container when it does not open");
    cmd->add_flag("--ignore-migration-failures", flags->ignore, "go on when a migration action fails");
    cmd->callback([&ctx, status, flags] { *status = runOpen(ctx, *flags); });
});

} // namespace
} // namespace orlctl
