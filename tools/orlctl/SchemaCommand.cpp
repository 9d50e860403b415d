// orlctl schema: prints the two layout schemas the library ships, the personal one (containers
// under a home directory) and the enterprise one (containers on a persona volume): each one's
// current version and the action entries of each step, one line an entry:
//
//   personal (PersonalContainer): current version 2
//     0 -> 1: mkdir Documents
//     1 -> 2: symlink ${desktop} Desktop
//
// With --json: {"personal": {"currentVersion": N, "steps": [[["mkdir", "Documents"], ...], ...]},
// "enterprise": {...}}. An item of an entry that is not a string is shown as "<type>".
#include "Command.h"

#include <orl/ORLContainerSchema.h>
#include <orl/ORLEnterpriseContainerSchema.h>
#include <orl/ORLPersonalContainerSchema.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orlctl {
namespace {

using json = nlohmann::ordered_json;

// Each step's entries, each entry its items as text.
using Steps = std::vector<std::vector<std::vector<std::string>>>;

std::string itemText(const orl::PlistValue &item) {
    if (auto *text = item.asString()) return *text;
    return std::string("<") + item.typeName() + ">";
}

Steps stepsOf(const ORLContainerSchema &schema) {
    Steps steps;
    schema.withEntries([&](const orl::PlistArray &elements) {
        for (const auto &element : elements) {
            auto &entries = steps.emplace_back();
            const orl::PlistValue *script = element.asDictionary()->find("script");
            for (const auto &entry : *script->asArray()) {
                auto &items = entries.emplace_back();
                if (const orl::PlistArray *array = entry.asArray())
                    for (const auto &item : *array)
                        items.push_back(itemText(item));
                else
                    items.push_back(itemText(entry));
            }
        }
    });
    return steps;
}

void printText(const char *name, const ORLContainerSchema &schema, const Steps &steps) {
    std::printf("%s (%s): current version %zu\n", name, schema.resourceName().c_str(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        for (const auto &items : steps[i]) {
            std::string line;
            for (const auto &item : items) {
                if (!line.empty()) line += ' ';
                line += quote(item);
            }
            std::printf("  %zu -> %zu: %s\n", i, i + 1, line.c_str());
        }
    }
}

int runSchema(const Context &ctx) {
    std::shared_ptr<ORLContainerSchema> personal, enterprise;
    try {
        personal = ORLPersonalContainerSchema::sharedSchema();
        enterprise = ORLEnterpriseContainerSchema::sharedSchema();
    } catch (const orl::HostException &e) {
        return reportFailure(e.reason(), kToolErrorBrokenInstallation);
    }
    // Read each schema's steps and version in one go, so that a reload in between cannot mix them.
    const std::pair<const char *, std::shared_ptr<ORLContainerSchema>> schemas[] = {
        {"personal", personal}, {"enterprise", enterprise}};
    json out = json::object();
    for (const auto &[name, schema] : schemas) {
        Steps steps = stepsOf(*schema);
        if (ctx.json)
            out[name] = json{{"currentVersion", steps.size()}, {"steps", steps}};
        else
            printText(name, *schema, steps);
    }
    if (ctx.json) printJSON(out);
    return kExitOK;
}

Registration registrationSchemaCommand("schema", [](CLI::App &app, Context &ctx, int *status) {
    auto *cmd = app.add_subcommand("schema", "print the personal and enterprise layout schemas");
    cmd->callback([&ctx, status] { *status = runSchema(ctx); });
});

} // namespace
} // namespace orlctl
