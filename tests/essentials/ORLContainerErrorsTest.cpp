/*
 * Pins the container error domain, the user information key and the numeric codes, then runs the
 * two error builders through one table. Both are wrapped in a common signature, so a single loop
 * can check the returned false, the stored entries and the log line for each combination of path,
 * out-parameter and debug setting.
 */
#include <orl/Log.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerErrors.h>

#include "support/TestContainer.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

TEST(ContainerErrorDomain, ConstantsAndCodes) {
    EXPECT_STREQ(kORLContainerErrorDomain, "com.tevik.sandbox.container");
    EXPECT_STREQ(kORLContainerErrorsHasPermissionsDataKey, "kORLContainerErrorsHasPermissionsDataKey");
    // The order is part of the check: entry i must equal the first code plus i.
    // ORLContainerErrorInvalidAction at index 5, for example, must be 1264123910, so a code
    // inserted before it or moved across it fails the test.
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

// The library's two error builders, containerSetError and ORLContainer::setError, store and log
// the same way: exactly the description (and the file path when given), and one debug line.
TEST(ContainerErrorBuilders, StoreAndLogAlike) {
    auto container =
        orl::test::TestContainer::withFields("/home/a", std::nullopt, "/home/a/Library/Containers/x");
    using Build = std::function<bool(ErrorRef *, const std::string &, int64_t, const std::string &,
                                     const std::optional<std::string> &)>;
    // containerSetError has no path parameter, so this wrapper drops the path, and its table rows
    // pass none.
    const Build containerSetErrorBuilder =
        [](ErrorRef *e, const std::string &domain, int64_t code, const std::string &message,
           const std::optional<std::string> &) { return containerSetError(e, domain, code, message); };
    // Reorders the arguments, as setError takes the message and path before the domain and code.
    // The container is captured by reference and must outlive the calls.
    const Build setErrorBuilder = [&](ErrorRef *e, const std::string &domain, int64_t code,
                                      const std::string &message, const std::optional<std::string> &path) {
        return container->setError(e, message, path, domain, code);
    };
    struct Case {
        const char *name;
        // Refers to one of the two wrappers above, which live as long as the table.
        const Build &build;
        std::optional<std::string> path;
        bool outParameter;
        bool debug;
        // Null where debug logging is off, and the loop then expects no entry.
        const char *logLine; // expected when debug logging is on
    };
    const Case cases[] = {
        {"containerSetError", containerSetErrorBuilder, std::nullopt, true, true, "Container error: boom"},
        {"containerSetError without out-parameter", containerSetErrorBuilder, std::nullopt, false, true,
         "Container error: boom"},
        {"containerSetError, debug off", containerSetErrorBuilder, std::nullopt, true, false, nullptr},
        {"setError with path", setErrorBuilder, "/home/a/f", true, true,
         "Container error for path /home/a/f: boom"},
        {"setError without path", setErrorBuilder, std::nullopt, true, true, "Container error: boom"},
        {"setError without out-parameter", setErrorBuilder, "/p", false, true,
         "Container error for path /p: boom"},
        {"setError, debug off", setErrorBuilder, "/p", true, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps earlier lines out of the count of one.
        orl::log::ScopedCapture capture;
        // Set in both directions each time, so a case with debug off does not silence the next
        // one.
        orl::log::setDebugEnabled(c.debug);
        ErrorRef error;
        EXPECT_FALSE(c.build(c.outParameter ? &error : nullptr, kORLContainerErrorDomain,
                             ORLContainerErrorBackupFailed, "boom", c.path));
        if (c.outParameter) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), kORLContainerErrorDomain);
            EXPECT_EQ(error->code(), ORLContainerErrorBackupFailed);
            // The description is always stored; a path adds the second entry.
            EXPECT_EQ(error->userInfo().size(), c.path ? 2u : 1u);
            EXPECT_EQ(error->localizedDescription(), "boom");
            EXPECT_EQ(error->filePath(), c.path);
        } else {
            // Without an out-parameter the local error was never passed on, so it must still be
            // empty.
            EXPECT_FALSE(error);
        }
        auto entries = capture.sink().entries();
        if (!c.logLine) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, orl::log::Level::Debug);
        EXPECT_EQ(entries[0].message, c.logLine);
    }
}

} // namespace
