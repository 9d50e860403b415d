// The parser of action entries (ORLContainerAction::actionWithName) and shiftPath.
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerErrors.h>

#include "platform/IcuText.h"
#include "scripts/ShiftPath.h"

#include <array>
#include <fmt/format.h>

namespace orl {

// Takes the first argument off the list. An empty list yields `fallback` unchanged, so passing
// nullopt lets the caller notice a missing argument, and passing a path supplies a default.
std::optional<std::string> shiftPath(std::deque<std::string> &arguments,
                                     const std::optional<std::string> &fallback) {
    if (arguments.empty()) return fallback;
    std::string first = std::move(arguments.front());
    arguments.pop_front();
    return first;
}

} // namespace orl

namespace {

using TwoPathFactory = ORLContainerActionRef (*)(const std::string &, const std::string &);
using OnePathFactory = ORLContainerActionRef (*)(const std::string &);

// Each row of the table sets exactly one of the two factories, and that choice also tells how many
// paths the action takes. actionWithName() calls `twoPaths` without a test when `onePath` is null,
// so a new row must keep to this.
struct EntryName {
    const char *name;
    TwoPathFactory twoPaths;
    OnePathFactory onePath;
};

// In the order in which names are compared. The unshare-preference action has no entry name.
const std::array<EntryName, 9> kEntryNames{{
    {"move", &ORLContainerAction::actionMoveFrom, nullptr},
    {"move-contents", &ORLContainerAction::actionMoveContentsOf, nullptr},
    {"copy", &ORLContainerAction::actionCopyFrom, nullptr},
    {"copy-contents", &ORLContainerAction::actionCopyContentsOf, nullptr},
    {"symlink", &ORLContainerAction::actionSymlinkTo, nullptr},
    {"unlink", nullptr, &ORLContainerAction::actionUnlink},
    {"mkdir", nullptr, &ORLContainerAction::actionMakeDirectory},
    {"backup-exclude", nullptr, &ORLContainerAction::actionBackupExclude},
    {"stop-backup-exclude", nullptr, &ORLContainerAction::actionStopBackupExclude},
}};

// Any failing ICU step leads to the ASCII fallback, which starts again from `text` because `out`
// may already hold part of a result.
std::string lowerCased(const std::string &text) {
    std::string out;
    std::u16string unicode;
    if (orl::icutext::fromUTF8(text, unicode, true) && orl::icutext::toLowerRoot(unicode) &&
        orl::icutext::appendUTF8(unicode, out))
        return out;
    // Without ICU only the ASCII letters are lower-cased.
    out.clear();
    // Bytes of multi-byte UTF-8 characters are all above 0x7F, so they pass through unchanged.
    for (char c : text)
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// The parser's errors are made directly: only the description, and no log line.
ORLContainerActionRef invalidAction(ErrorRef *error, const std::string &message) {
    // The null result lets the parser store the error and return in one statement.
    orl::storeError(
        error, HostError::withDescription(kORLContainerErrorDomain, ORLContainerErrorInvalidAction, message));
    return nullptr;
}

} // namespace

ORLContainerActionRef ORLContainerAction::actionWithName(const std::string &name,
                                                         const std::vector<std::string> &arguments,
                                                         ErrorRef *error) {
    // A copy, because shiftPath() removes what it returns and the caller's arguments are const.
    std::deque<std::string> list(arguments.begin(), arguments.end());
    const std::string n = lowerCased(name);
    for (const EntryName &entry : kEntryNames) {
        // The table holds lower-case names, so "MKDIR" matches "mkdir"; the comparison is
        // otherwise exact.
        if (n != entry.name) continue;
        auto first = orl::shiftPath(list, std::nullopt);
        if (!first) return invalidAction(error, fmt::format("action \"{}\" missing argument", n));
        if (entry.onePath) return entry.onePath(*first);
        // A missing second path defaults to the first, so `second` always has a value: "copy" with
        // only "a" calls the factory with "a" and "a". Arguments after the ones used are ignored.
        auto second = orl::shiftPath(list, first);
        return entry.twoPaths(*first, *second);
    }
    return invalidAction(error, fmt::format("unknown action \"{}\"", n));
}
