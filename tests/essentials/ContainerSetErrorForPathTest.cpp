/*
 * Covers ORLContainer's setError: it returns false, fills the caller's error if there is one, and
 * writes one debug line whose wording depends on whether a path was given. The fixture supplies a
 * container and a log capture, and each test inspects both the error and the captured entries.
 */
#include <orl/Log.h>
#include <orl/ORLContainerErrors.h>

#include "support/TestContainer.h"

#include <gtest/gtest.h>

namespace {

using orl::log::Level;

class ContainerSetErrorForPath : public ::testing::Test {
  protected:
    std::shared_ptr<orl::test::TestContainer> container =
        orl::test::TestContainer::withFields("/home/a", std::nullopt, "/home/a/Library/Containers/x");
    // The fixture is built anew for each test, so the entry counts below cover that test's call
    // alone.
    orl::log::ScopedCapture capture;
};

TEST_F(ContainerSetErrorForPath, WithPath) {
    ErrorRef error;
    EXPECT_FALSE(container->setError(&error, "boom", "/home/a/f", kORLContainerErrorDomain,
                                     ORLContainerErrorBackupFailed));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kORLContainerErrorDomain);
    EXPECT_EQ(error->code(), ORLContainerErrorBackupFailed);
    // The two entries are the description and the file path.
    EXPECT_EQ(error->userInfo().size(), 2u);
    EXPECT_EQ(error->localizedDescription(), "boom");
    EXPECT_EQ(error->filePath(), "/home/a/f");
    auto entries = capture.sink().entries();
    // Stops here when nothing was logged, since entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::Debug);
    EXPECT_EQ(entries[0].message, "Container error for path /home/a/f: boom");
}

TEST_F(ContainerSetErrorForPath, WithoutPath) {
    ErrorRef error;
    EXPECT_FALSE(container->setError(&error, "no path here", std::nullopt, orl::kPOSIXErrorDomain, 62));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), 62);
    // A missing path adds no entry at all, not an empty one, which leaves the description alone.
    EXPECT_EQ(error->userInfo().size(), 1u);
    EXPECT_EQ(error->localizedDescription(), "no path here");
    EXPECT_FALSE(error->filePath());
    auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::Debug);
    EXPECT_EQ(entries[0].message, "Container error: no path here");
}

TEST_F(ContainerSetErrorForPath, WithoutOutParameterStillLogs) {
    EXPECT_FALSE(container->setError(nullptr, "quiet", "/p", kORLContainerErrorDomain,
                                     ORLContainerErrorInvalidAction));
    EXPECT_TRUE(capture.sink().contains(Level::Debug, "Container error for path /p: quiet"));
}

TEST_F(ContainerSetErrorForPath, NoLogLineWhenDebugIsOff) {
    // Only the log line depends on this setting; the error is still built.
    orl::log::setDebugEnabled(false);
    ErrorRef error;
    container->setError(&error, "m", "/p", "d", 1);
    EXPECT_TRUE(error);
    EXPECT_TRUE(capture.sink().entries().empty());
}

} // namespace
