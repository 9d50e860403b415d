// The action classes' descriptions, the abstract base, isFileNotFoundError and logError.
#include <orl/Log.h>
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerActionSymlink.h>
#include <orl/ORLContainerErrors.h>

#include "actions/IsFileNotFoundError.h"
#include "actions/LogError.h"
#include "support/ActionFixture.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using orl::test::ActionFixture;

// The descriptions keep the specifications as written: ~/a and ${home}/b are not expanded.
TEST(ActionDescriptionTest, EachClassShowsItsStoredSpecifications) {
    struct Case {
        ORLContainerActionRef action;
        const char *className;
        const char *description;
    };
    const Case cases[] = {
        {ORLContainerAction::actionMoveFrom("~/a", "${home}/b"), "ORLContainerActionMove",
         "move \"~/a\" to \"${home}/b\""},
        {ORLContainerAction::actionMoveContentsOf("a", "b"), "ORLContainerActionMoveContents",
         "move contents of \"a\" to \"b\""},
        {ORLContainerAction::actionCopyFrom("a", "b"), "ORLContainerActionCopy", "copy \"a\" to \"b\""},
        {ORLContainerAction::actionCopyContentsOf("a", "b"), "ORLContainerActionCopyContents",
         "copy contents of \"a\" to \"b\""},
        // Target first in the factory, link first in the description.
        {ORLContainerAction::actionSymlinkTo("A", "B"), "ORLContainerActionSymlink",
         "symlink \"B\" to \"A\""},
        {ORLContainerAction::actionUnlink("~/Library/Caches/x"), "ORLContainerActionUnlink",
         "unlink \"~/Library/Caches/x\""},
        {ORLContainerAction::actionMakeDirectory("Documents"), "ORLContainerActionMkdir",
         "mkdir \"Documents\""},
        {ORLContainerAction::actionBackupExclude("c"), "ORLContainerActionBackupExclude",
         "backup-exclude \"c\""},
        {ORLContainerAction::actionStopBackupExclude("c"), "ORLContainerActionStopBackupExclude",
         "stop-backup-exclude \"c\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.action->description(), c.description);
        EXPECT_EQ(c.action->className(), c.className);
    }
    // The accessors confirm which argument is which: for (A, B) the link is made at B and points
    // to A. The description alone would not show which field holds which path.
    auto symlink = std::dynamic_pointer_cast<const ORLContainerActionSymlink>(
        ORLContainerAction::actionSymlinkTo("A", "B"));
    ASSERT_TRUE(symlink);
    EXPECT_EQ(symlink->linkSpec(), "B");
    EXPECT_EQ(symlink->destSpec(), "A");
}

// A subclass that overrides nothing, as a new kind of action would before it is finished.
class UnfinishedAction : public ORLContainerAction {
  public:
    // The base class puts this name into its exception text, which the next test compares.
    std::string className() const override { return "UnfinishedAction"; }
};

class ActionBaseTest : public ActionFixture {};

TEST_F(ActionBaseTest, TheBaseClassHasNoDescriptionAndRaisesWhenPerformed) {
    UnfinishedAction action;
    EXPECT_EQ(action.description(), "<undefined action>");
    ErrorRef error;
    // EXPECT_THROW would check the type alone; catching by hand lets the test compare the message
    // as well.
    try {
        action.performWithContainer(*container, *fm, &error);
        // Reached when nothing was thrown, and ends the test as failed.
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(
            e.what(),
            "performWithContainer:usingFileManager:error: was called on the base class UnfinishedAction");
    }
    // Performing the base class is a programming mistake, so it is raised as an exception and the
    // error slot stays empty.
    EXPECT_FALSE(error);
}

TEST(IsFileNotFoundErrorTest, HostFourAndTwoSixtyAndPOSIXENOENTOnly) {
    struct Case {
        ErrorRef error;
        bool notFound;
    };
    // Domain and code count together. Code 4 is a missing file in the host domain but not in the
    // POSIX or container domain, and ENOENT is one in the POSIX domain but not in the host domain.
    // A null error is accepted and gives false.
    const Case cases[] = {
        {HostError::make(orl::kHostErrorDomain, 4), true},
        {HostError::make(orl::kHostErrorDomain, 260), true},
        {HostError::make(orl::kPOSIXErrorDomain, ENOENT), true},
        {HostError::make(orl::kHostErrorDomain, ENOENT), false},
        {HostError::make(orl::kPOSIXErrorDomain, 4), false},
        {HostError::make(orl::kHostErrorDomain, 516), false},
        {HostError::make(kORLContainerErrorDomain, 4), false},
        {nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orl::isFileNotFoundError(c.error), c.notFound) << (c.error ? c.error->summary() : "null");
}

TEST(LogErrorTest, PlaceholderWithoutLocationNothingForAnEmptyOneTheReasonOtherwise) {
    orl::log::ScopedCapture capture;
    // A null pointer means there is no slot to read details from, so the message gets the
    // placeholder.
    orl::logError("failed to move a to b", nullptr);
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Error,
                                        "failed to move a to b: detailed error information not available"));

    // Without clearing, the entry of the previous call would fail the check for an empty log.
    capture.sink().clear();
    // A slot that exists but holds no error logs nothing, not even the message.
    ErrorRef empty;
    orl::logError("failed to move a to b", &empty);
    EXPECT_TRUE(capture.sink().entries().empty());
    EXPECT_FALSE(empty);

    // With both texts present the failure reason wins over the description.
    ErrorRef withReason =
        HostError::make(orl::kHostErrorDomain, 513,
                        {{orl::kLocalizedFailureReasonErrorKey, std::string("the disk said no")},
                         {orl::kLocalizedDescriptionKey, std::string("not this")}});
    // A second reference to the same error, compared afterwards to show that logging leaves the
    // caller's slot alone.
    const ErrorRef kept = withReason;
    orl::logError("failed to copy a to b", &withReason);
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Error, "failed to copy a to b: the disk said no"));
    EXPECT_EQ(withReason, kept);

    // Without a failure reason the description says what failed.
    capture.sink().clear();
    ErrorRef described = HostError::withDescription(orl::kHostErrorDomain, 513, "permission denied");
    orl::logError("failed to copy a to b", &described);
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Error, "failed to copy a to b: permission denied"));
}

} // namespace
