// The parser of action entries (actionWithName) and shiftPath.
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerActionMove.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerUpgradeScript.h>

#include "scripts/ShiftPath.h"

#include <gtest/gtest.h>

namespace {

// Each row is parsed twice, with and without a place for the error, so a null error pointer is
// shown to change nothing but the reporting.
TEST(ActionEntryTest, NamesArgumentsAndFailures) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string description; // empty: the parser fails with `message`
        std::string message;
    };
    // Names match in any letter case and are lower-cased in messages ("Frobnicate" is reported as
    // "frobnicate"), but they are not trimmed, so "move " is unknown. A lone argument serves as
    // both source and destination. For symlink the target comes first and the link second. Actions
    // that take one path ignore the rest: unlink with "a", "b" gives unlink "a".
    const Case cases[] = {
        {"move", {"a", "b"}, "move \"a\" to \"b\"", ""},
        {"MOVE", {"a", "b"}, "move \"a\" to \"b\"", ""},
        {"Move", {"a", "b"}, "move \"a\" to \"b\"", ""},
        {"move-contents", {"a", "b"}, "move contents of \"a\" to \"b\"", ""},
        {"copy", {"a"}, "copy \"a\" to \"a\"", ""},
        {"Copy-Contents", {"a"}, "copy contents of \"a\" to \"a\"", ""},
        {"symlink", {"target", "link"}, "symlink \"link\" to \"target\"", ""},
        {"symlink", {"x"}, "symlink \"x\" to \"x\"", ""},
        {"unlink", {"a", "b"}, "unlink \"a\"", ""},
        {"MKDIR", {"Documents"}, "mkdir \"Documents\"", ""},
        {"backup-exclude", {"c", "d", "e"}, "backup-exclude \"c\"", ""},
        {"stop-backup-exclude", {"c"}, "stop-backup-exclude \"c\"", ""},
        {"move", {}, "", "action \"move\" missing argument"},
        {"SYMLINK", {}, "", "action \"symlink\" missing argument"},
        {"Unlink", {}, "", "action \"unlink\" missing argument"},
        {"Frobnicate", {"a"}, "", "unknown action \"frobnicate\""},
        {"unshare-preference", {"com.example.app"}, "", "unknown action \"unshare-preference\""},
        {"move ", {"a", "b"}, "", "unknown action \"move \""},
        {"", {"a"}, "", "unknown action \"\""},
    };
    for (const auto &c : cases) {
        // Copied before the call so that the comparison below can show the caller's list was not
        // consumed by the parser.
        const std::vector<std::string> before = c.arguments;
        for (bool withError : {true, false}) {
            ErrorRef error;
            auto action =
                ORLContainerAction::actionWithName(c.name, c.arguments, withError ? &error : nullptr);
            EXPECT_EQ(c.arguments, before);
            if (c.description.empty()) {
                EXPECT_FALSE(action) << c.name;
                if (!withError) continue;
                // The lines below dereference the error, so a missing one has to end the test
                // here.
                ASSERT_TRUE(error) << c.name;
                EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorInvalidAction));
                EXPECT_EQ(error->localizedDescription(), c.message);
                EXPECT_EQ(error->userInfo().size(), 1u);
            } else {
                ASSERT_TRUE(action) << c.name;
                EXPECT_EQ(action->description(), c.description);
                EXPECT_FALSE(error);
            }
        }
    }
    // The cast gives access to the two specs themselves, which the descriptions above show only as
    // formatted text.
    auto move = std::dynamic_pointer_cast<const ORLContainerActionMove>(
        ORLContainerAction::actionWithName("move", {"p"}));
    ASSERT_TRUE(move);
    EXPECT_EQ(move->sourceSpec(), "p");
    EXPECT_EQ(move->destSpec(), "p");
}

TEST(ShiftPathTest, TakesTheFirstOrGivesTheFallback) {
    // The calls depend on their order, as each takes the front element while there is one: "a",
    // then "b" even with no fallback. Once the list is empty the fallback itself comes back, "f"
    // or nullopt.
    std::deque<std::string> list{"a", "b"};
    EXPECT_EQ(orl::shiftPath(list, std::string("f")), "a");
    EXPECT_EQ(orl::shiftPath(list, std::nullopt), "b");
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(orl::shiftPath(list, std::string("f")), "f");
    EXPECT_EQ(orl::shiftPath(list, std::nullopt), std::nullopt);
    EXPECT_TRUE(list.empty());
}

} // namespace
