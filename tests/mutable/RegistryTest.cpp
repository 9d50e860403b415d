// The registry of shared writable containers, on one thread: its keys, the four result cases, the
// release and the entries that came with an error. The threaded cases are in tests/threads.
#include <orl/HomeDirectoryOverride.h>
#include <orl/Log.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLMutableContainer.h>

#include "mutable/ORLContainerInfo.h"
#include "mutable/ORLMutableContainerSynchronization.h"
#include "support/ContainerFiles.h"
#include "support/FakeCodeIdentity.h"
#include "support/ScopedPersona.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <sys/stat.h>

namespace {

using orl::log::Level;
using orl::registry::Form;

// Fixture shared by the registry tests. Each test gets its own temporary home, installed as the
// home directory override, a log capture that the counting helper reads, and a sandboxed identity
// that a test may replace. The registry is reached through free functions and its state outlives a
// fixture, so an entry left behind by one test would be seen by the next.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.mkdir("home");
        ASSERT_TRUE(orl::setHomeDirectoryOverride(home));
        owner = orl::test::FakeCodeIdentity::make("com.example.App", true);
    }
    void TearDown() override {
        // Checked after every test body, so a request that leaks its entry fails the test that
        // made it and not a later one.
        EXPECT_EQ(orl::registry::size(), 0u) << "every request was released";
        orl::setHomeDirectoryOverride(std::nullopt);
    }

    // How many debug lines match `pattern` exactly.
    size_t count(const std::string &pattern) {
        const std::regex re(pattern);
        size_t n = 0;
        // The whole message has to match, not a part of it, so callers escape literal parentheses
        // and end with a wildcard when the tail does not matter. Other levels are skipped even if
        // their text matches.
        for (const auto &entry : capture.sink().entries())
            if (entry.level == Level::Debug && std::regex_match(entry.message, re)) ++n;
        return n;
    }

    // One request of the code-identity form; returns what the callable received.
    std::pair<ErrorRef, ORLMutableContainerRef> request(ORLMutableContainerOptions options,
                                                        const std::optional<std::string> &requestHome) {
        // The callable copies its arguments here, so a returned container stays alive through the
        // caller's reference after the registry has released its entry.
        std::pair<ErrorRef, ORLMutableContainerRef> got;
        int calls = 0;
        ORLMutableContainer::synchronizedContainerForCodeIdentity(
            owner, requestHome, options, [&](const ErrorRef &error, const ORLMutableContainerRef &container) {
                ++calls;
                got = {error, container};
            });
        // Read straight after the call, which works only because the callable has run before the
        // request returns.
        EXPECT_EQ(calls, 1);
        // The two null tests must differ: both null or both set fails, which covers the cases of
        // neither and of both in one comparison.
        EXPECT_NE(got.first == nullptr, got.second == nullptr) << "exactly one of error and container";
        return got;
    }

    orl::log::ScopedCapture capture;
    orl::test::TempDir tmp;
    std::string home;
    std::shared_ptr<const orl::test::FakeCodeIdentity> owner;
};

TEST_F(RegistryTest, KeyIsTheSigningIdentifierQualifiedByThePersonaVolume) {
    EXPECT_EQ(orl::registry::keyForSigningId("com.example.App"), "com.example.App");
    const std::string volume = tmp.mkdir("volumes/Work");
    {
        // Only the last component of the volume path goes into the key: a volume ending in
        // volumes/Work gives the suffix ";Work".
        orl::test::ScopedPersona persona({7, orl::kPersonaTypeEnterprise, volume});
        EXPECT_EQ(orl::registry::keyForSigningId("com.example.App"), "com.example.App;Work");
    }
    {
        // An enterprise persona without a volume has nothing to qualify the key with, so the plain
        // identifier stays.
        orl::test::ScopedPersona persona({8, orl::kPersonaTypeEnterprise, ""});
        EXPECT_EQ(orl::registry::keyForSigningId("com.example.App"), "com.example.App");
    }
    {
        // The volume is the same as in the first case and only the persona type differs, so the
        // type alone must switch the suffix off.
        orl::test::ScopedPersona persona({9, orl::kPersonaTypePersonal, volume});
        EXPECT_EQ(orl::registry::keyForSigningId("com.example.App"), "com.example.App");
    }
}

TEST_F(RegistryTest, ReleaseDropsTheEntryAndTheNextRequestOpensAfresh) {
    auto [firstError, first] = request(ORLMutableContainerOptionFake, home);
    ASSERT_TRUE(first) << firstError->summary();
    EXPECT_TRUE(first->isNewlyCreatedContainer());
    const std::string path = first->containerPath();
    EXPECT_EQ(path, home + "/Library/Containers/com.example.App");
    // The size is zero while the test still holds the container, so references kept by callers do
    // not count as registry entries.
    EXPECT_EQ(orl::registry::size(), 0u);
    EXPECT_FALSE(orl::registry::refCount("com.example.App"));
    const std::string p = "0x[0-9a-f]+";
    EXPECT_EQ(count("Created new ContainerInfo \\(" + p + "\\) refcount \\(1\\): " + path), 1u);
    EXPECT_EQ(count("Decremented refcount \\(0\\) for ContainerInfo \\(" + p + "\\): " + path), 1u);

    // The first container is still alive here. The second "Created" line therefore shows that a
    // new entry was made and that the held container was not found again through the registry.
    auto [secondError, second] = request(ORLMutableContainerOptionFake, home);
    ASSERT_TRUE(second);
    EXPECT_EQ(count("Created new ContainerInfo \\(" + p + "\\) refcount \\(1\\): " + path), 2u);
    first.reset();
    second.reset();
    EXPECT_EQ(orl::registry::size(), 0u);
    EXPECT_EQ(count("deallocating ContainerInfo object " + p + ", " + path), 2u);
}

TEST_F(RegistryTest, ErrorsReachTheCallableWithoutAContainer) {
    // Nothing on disk and no option that makes one: the opening's error.
    auto [error, container] = request(ORLMutableContainerOptions::None, home);
    ASSERT_TRUE(error);
    EXPECT_FALSE(container);
    // A failed opening must not get as far as making an entry, so no creation is logged at all.
    EXPECT_EQ(count("Created new ContainerInfo .*"), 0u);

    // Code that is not sandboxed cannot have one made either.
    owner = orl::test::FakeCodeIdentity::make("com.example.App", false);
    auto [fakeError, fake] = request(ORLMutableContainerOptionFake, home);
    ASSERT_TRUE(fakeError);
    EXPECT_TRUE(fakeError->isDomain(kORLContainerErrorDomain, ORLContainerErrorNotSandboxed));
}

// This form takes no options, so a caller has no way to ask for a container to be made. With
// nothing on disk the callable must still run once, with an error.
TEST_F(RegistryTest, SigningIdentifierFormNeverCreates) {
    ErrorRef got;
    int calls = 0;
    ORLMutableContainer::synchronizedContainerForSigningId(
        "com.example.App", home, [&](const ErrorRef &error, const ORLMutableContainerRef &container) {
            ++calls;
            got = error;
            EXPECT_FALSE(container);
        });
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(got);
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link at the container path would
    // fail this check.
    EXPECT_NE(lstat((home + "/Library/Containers/com.example.App").c_str(), &st), 0) << "nothing was created";

    // Metadata without the parameters that name the application: neither container nor error
    // from the opening, so the callable gets the registry's own error.
    orl::test::writeContainer(home, "com.example.App", orl::test::containerMetadata(1));
    // Clears the error of the first request, which would otherwise satisfy the assertion below
    // even if the second callable never ran.
    got.reset();
    ORLMutableContainer::synchronizedContainerForSigningId(
        "com.example.App", home, [&](const ErrorRef &error, const ORLMutableContainerRef &container) {
            got = error;
            EXPECT_FALSE(container);
        });
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->isDomain(orl::kPOSIXErrorDomain, ENOTSUP));
    EXPECT_EQ(got->localizedDescription().value_or(""),
              "NIL container info with no error description for com.example.App");
    EXPECT_TRUE(capture.sink().contains(
        Level::Debug, "Container error: NIL container info with no error description for com.example.App"));
}

TEST_F(RegistryTest, NeitherContainerNorErrorInTheCodeIdentityForm) {
    ErrorRef got;
    // Calls the registry directly with an opening that returns null and leaves its error slot
    // untouched. The expected text says "container info object" in this form and "container info"
    // in the signing identifier form, so the two are checked separately.
    orl::registry::runSynchronized(
        "com.example.App", Form::CodeIdentity, [](ErrorRef *) { return ORLMutableContainerRef(); },
        [&](const ErrorRef &error, const ORLMutableContainerRef &container) {
            got = error;
            EXPECT_FALSE(container);
        });
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->isDomain(orl::kPOSIXErrorDomain, ENOTSUP));
    EXPECT_EQ(got->localizedDescription().value_or(""),
              "NIL container info object with no error description for com.example.App");
}

// An opening that returns a container and an error as well: the callable gets the error alone
// (annotated in the code-identity form, unchanged in the other), and the entry is released at once,
// so the next request opens the container afresh.
TEST_F(RegistryTest, ContainerThatCameWithAnErrorIsReleasedAtOnce) {
    // Opens the container without going through the registry, so it adds nothing to the entries
    // counted at the end of the test.
    const auto fakeContainer = [&] {
        return ORLMutableContainer::containerForCodeIdentity(owner, home, ORLMutableContainerOptionFake);
    };
    for (Form form : {Form::CodeIdentity, Form::SigningId}) {
        SCOPED_TRACE(form == Form::CodeIdentity ? "code identity" : "signing identifier");
        // A weak reference observes the container without keeping it alive. If it has expired
        // after the call, neither the registry nor the error passed to the callable still holds
        // the container.
        std::weak_ptr<ORLMutableContainer> opened;
        ErrorRef got;
        orl::registry::runSynchronized(
            "com.example.App", form,
            [&](ErrorRef *error) {
                auto container = fakeContainer();
                opened = container;
                *error = HostError::withDescription(orl::kPOSIXErrorDomain, 5, "disk trouble");
                return container;
            },
            [&](const ErrorRef &error, const ORLMutableContainerRef &container) {
                got = error;
                EXPECT_FALSE(container);
            });
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->isDomain(orl::kPOSIXErrorDomain, 5));
        // Domain and code 5 survive in both forms and only the description differs. The code
        // identity form puts a line with the sanitized path before the original text.
        const std::string expected =
            form == Form::CodeIdentity
                ? "Have both error object and new container (" +
                      fakeContainer()->sanitizedPath(home + "/Library/Containers/com.example.App") +
                      ")\ndisk trouble"
                : "disk trouble";
        EXPECT_EQ(got->localizedDescription().value_or(""), expected);
        EXPECT_EQ(orl::registry::size(), 0u);
        EXPECT_TRUE(opened.expired()) << "nothing keeps the container";
    }
    // One release for each of the two forms. The creation count below is 3: these two plus the
    // final request, which finds no entry to reuse.
    EXPECT_EQ(count("Decremented refcount \\(0\\) for ContainerInfo .*"), 2u);
    auto [error, container] = request(ORLMutableContainerOptionFake, home);
    EXPECT_TRUE(container);
    EXPECT_EQ(count("Created new ContainerInfo .*"), 3u);
}

// The exception must reach the requester unchanged, and the entry must already be gone when it
// does. Otherwise one throwing callable would leave its key occupied.
TEST_F(RegistryTest, CallableThatThrowsStillReleases) {
    EXPECT_THROW(
        ORLMutableContainer::synchronizedContainerForCodeIdentity(
            owner, home, ORLMutableContainerOptionFake,
            [](const ErrorRef &, const ORLMutableContainerRef &) { throw std::runtime_error("boom"); }),
        std::runtime_error);
    EXPECT_EQ(orl::registry::size(), 0u);
}

using RegistryDeathTest = RegistryTest;

TEST_F(RegistryDeathTest, EntryDestroyedWhileCountedAborts) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a fork, so the fixture setup and the opening below are repeated in the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto container =
        ORLMutableContainer::containerForCodeIdentity(owner, home, ORLMutableContainerOptionFake);
    ASSERT_TRUE(container);
    // The result of make is discarded, so it is destroyed at the end of the statement while its
    // count is not zero, which trips the destructor's assertion. The pattern is matched against
    // what the child writes to standard error.
    EXPECT_DEATH(
        { ORLContainerInfo::make(container, "com.example.App"); },
        "~ORLContainerInfo: ORLMutableContainerSynchronization:[0-9]+: failed assertion: _refCount == 0");
}

TEST_F(RegistryDeathTest, CallableAskingForItsOwnKeyAbortsInsteadOfHanging) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The inner request has the same owner and home, hence the same key, and is made while the
    // outer callable still occupies that key's queue. Waiting would never end, so the queue must
    // detect this and abort with its name in the message.
    EXPECT_DEATH(
        {
            ORLMutableContainer::synchronizedContainerForCodeIdentity(
                owner, home, ORLMutableContainerOptionFake,
                [&](const ErrorRef &, const ORLMutableContainerRef &) {
                    ORLMutableContainer::synchronizedContainerForCodeIdentity(
                        owner, home, ORLMutableContainerOptionFake,
                        [](const ErrorRef &, const ORLMutableContainerRef &) {});
                });
        },
        "deadlock: SerialQueue::sync called on queue \"com.example.App\"");
}

} // namespace
