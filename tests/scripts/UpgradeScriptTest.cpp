// ORLContainerUpgradeScript: making, appending, enumerating and running scripts.
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerUpgradeScript.h>

#include "support/ActionFixture.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// Collects through the enumeration block and leaves the stop flag alone, so the tests that compare
// descriptions also prove that enumeration visits all the actions in order.
std::vector<std::string> descriptions(const ORLContainerUpgradeScript &script) {
    std::vector<std::string> out;
    script.enumerateActionsUsingBlock(
        [&](const ORLContainerActionRef &a, bool *) { out.push_back(a->description()); });
    return out;
}

TEST(UpgradeScriptTest, MakingAppendingAndEnumerating) {
    EXPECT_TRUE(ORLContainerUpgradeScript::init()->actions().empty());
    std::vector<ORLContainerActionRef> list{ORLContainerAction::actionMakeDirectory("a"),
                                            ORLContainerAction::actionMakeDirectory("b")};
    auto two = ORLContainerUpgradeScript::scriptWithActions(list);
    list.push_back(ORLContainerAction::actionMakeDirectory("later")); // does not reach the script
    auto one = ORLContainerUpgradeScript::initWithActions({ORLContainerAction::actionUnlink("c")});
    // Appending makes a new script with the receiver's actions first and the argument's after
    // them. The two sources keep their sizes of 2 and 1, as checked below.
    auto three = two->scriptByAppendingScript(*one);
    EXPECT_EQ(descriptions(*three), (std::vector<std::string>{"mkdir \"a\"", "mkdir \"b\"", "unlink \"c\""}));
    EXPECT_EQ(two->actions().size(), 2u);
    EXPECT_EQ(one->actions().size(), 1u);

    int visited = 0;
    // Setting the flag in the second visit ends the enumeration before the third action, so the
    // count stays at 2 of 3.
    three->enumerateActionsUsingBlock([&](const ORLContainerActionRef &, bool *stop) {
        if (++visited == 2) *stop = true;
    });
    EXPECT_EQ(visited, 2);
}

TEST(UpgradeScriptTest, AnElementThatIsNotAnActionRaises) {
    // A null element is refused when the script is made, not when it runs, and by an exception
    // instead of an ErrorRef. One valid action before it does not help.
    try {
        ORLContainerUpgradeScript::initWithActions({ORLContainerAction::actionMakeDirectory("a"), nullptr});
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "expected ContainerAction, got null");
    }
}

class RunScriptTest : public orl::test::ActionFixture {
  protected:
    // mkdir "first", then an unlink outside the home directory (fails), then mkdir "third".
    ORLContainerUpgradeScriptRef failingInTheMiddle() {
        // The unlink target is an absolute path in the test's temporary directory, outside the
        // container, which makes the middle action fail while its neighbours can succeed.
        return ORLContainerUpgradeScript::scriptWithActions(
            {ORLContainerAction::actionMakeDirectory("first"),
             ORLContainerAction::actionUnlink(tmp.write("outside/x")),
             ORLContainerAction::actionMakeDirectory("third")});
    }
};

TEST_F(RunScriptTest, AFailureStopsTheScriptUnlessFailuresAreIgnored) {
    ErrorRef error;
    // With failures not ignored, the run ends at the unlink. What ran before it is not undone, so
    // "first" remains, and "third" is never made.
    EXPECT_FALSE(failingInTheMiddle()->runScriptWithContainer(*container, false, *fm, &error));
    ASSERT_TRUE(error);
    // The code is the one for a failed backup, so the unlink fails at archiving the item.
    EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorBackupFailed));
    EXPECT_TRUE(isFolder(data + "/first"));
    EXPECT_FALSE(exists(data + "/third"));

    // Ignoring failures has to work with and without a place for the error. The call returns true
    // although the unlink failed, and the caller's error stays null, so the failure leaves no
    // trace there.
    for (bool withError : {true, false}) {
        ErrorRef ignored;
        EXPECT_TRUE(failingInTheMiddle()->runScriptWithContainer(*container, true, *fm,
                                                                 withError ? &ignored : nullptr));
        EXPECT_FALSE(ignored);
        EXPECT_TRUE(isFolder(data + "/third"));
    }
}

TEST_F(RunScriptTest, AnEmptyScriptSucceedsAndClearsTheErrorOnlyWhenIgnoringFailures) {
    // Any non-null error will do; it stands for one left over from an earlier call, so the test
    // can tell an untouched variable from a cleared one.
    const ErrorRef old = HostError::make(orl::kPOSIXErrorDomain, 5);
    ErrorRef error = old;
    EXPECT_TRUE(ORLContainerUpgradeScript::init()->runScriptWithContainer(*container, false, *fm, &error));
    // Without ignoring failures, success leaves the old error in place. A caller must therefore go
    // by the return value and not by whether the error is null.
    EXPECT_EQ(error, old);
    EXPECT_TRUE(ORLContainerUpgradeScript::init()->runScriptWithContainer(*container, true, *fm, &error));
    EXPECT_FALSE(error);
}

} // namespace
