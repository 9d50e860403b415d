#include <orl/Log.h>
#include <orl/ORLContainerErrors.h>

#include <gtest/gtest.h>

namespace {

TEST(ContainerErrorDomain, ConstantsAndCodes) {
    EXPECT_STREQ(kORLContainerErrorDomain, "com.tevik.sandbox.container");
    EXPECT_STREQ(kORLContainerErrorsHasPermissionsDataKey, "kORLContainerErrorsHasPermissionsDataKey");
    const ORLContainerErrorCode codes[] = {
        ORLContainerErrorUnsupportedVersion,
        ORLContainerErrorBackupFailed,
        ORLContainerErrorInvalidPathSpecification,
        ORLContainerErrorInvalidMetadata,
        ORLContainerErrorInvalidMigrationManifest,
        ORLContainerErrorInvalidAction,
        ORLContainerErrorNotSandboxed,
        ORLContainerErrorActionFailed,
        ORLContainerErrorVariableUnavailable,
        ORLContainerErrorInvalidGroupIdentifier,
    };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(codes[i], 1264123905 + i) << i;
}

TEST(ContainerSetError, WithoutOutParameterReturnsFalseAndStillLogs) {
    orl::log::ScopedCapture capture;
    EXPECT_FALSE(containerSetError(nullptr, kORLContainerErrorDomain, ORLContainerErrorBackupFailed, "boom"));
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Debug, "Container error: boom"));
}

TEST(ContainerSetError, StoresExactlyTheDescription) {
    orl::log::ScopedCapture capture;
    ErrorRef error;
    EXPECT_FALSE(containerSetError(&error, orl::kPOSIXErrorDomain, 62, "failed"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), 62);
    ASSERT_EQ(error->userInfo().size(), 1u);
    EXPECT_EQ(error->localizedDescription(), "failed");
}

TEST(ContainerSetError, NoLogLineWhenDebugIsOff) {
    orl::log::ScopedCapture capture;
    orl::log::setDebugEnabled(false);
    ErrorRef error;
    containerSetError(&error, kORLContainerErrorDomain, ORLContainerErrorInvalidAction, "quiet");
    EXPECT_TRUE(error);
    EXPECT_TRUE(capture.sink().entries().empty());
}

} // namespace
