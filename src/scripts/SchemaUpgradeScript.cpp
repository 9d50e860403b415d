// ORLContainerSchema::upgradeScriptFromSchemaVersion: the schema's action entries from a version
// on, turned into one upgrade script. It lives with the scripts because it builds one.
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLContainerUpgradeScript.h>

#include <fmt/format.h>

namespace {

// The arguments of an entry: its elements from the second on. An argument that is not a string
// makes the entry invalid.
bool entryArguments(const orl::PlistArray &entry, std::vector<std::string> *arguments) {
    for (size_t k = 1; k < entry.size(); ++k) {
        const std::string *text = entry[k].asString();
        if (!text) return false;
        arguments->push_back(*text);
    }
    return true;
}

} // namespace

std::shared_ptr<const ORLContainerUpgradeScript>
ORLContainerSchema::upgradeScriptFromSchemaVersion(uint64_t version, ErrorRef *error) const {
    std::vector<ORLContainerActionRef> actions;
    bool failed = false;
    withEntries([&](const orl::PlistArray &steps) {
        for (uint64_t i = version; i < steps.size() && !failed; ++i) {
            const orl::PlistValue *script =
                steps[i].asDictionary() ? steps[i].asDictionary()->find("script") : nullptr;
            const orl::PlistArray *entries = script ? script->asArray() : nullptr;
            if (!entries) continue; // every loaded step has one: the reload checked it
            for (size_t j = 0; j < entries->size(); ++j) {
                const orl::PlistArray *entry = (*entries)[j].asArray();
                const std::string *name = entry && !entry->empty() ? (*entry)[0].asString() : nullptr;
                std::vector<std::string> arguments;
                if (!name || !entryArguments(*entry, &arguments)) {
                    orl::storeError(
                        error, HostError::withDescription(
                                   kORLContainerErrorDomain, ORLContainerErrorInvalidAction,
                                   fmt::format("invalid action entry {} in step {} of the schema", j, i)));
                    failed = true;
                    return;
                }
                auto action = ORLContainerAction::actionWithName(*name, arguments, error);
                if (!action) {
                    failed = true;
                    return;
                }
                actions.push_back(std::move(action));
            }
        }
    });
    if (failed) return nullptr;
    return ORLContainerUpgradeScript::scriptWithActions(actions);
}
