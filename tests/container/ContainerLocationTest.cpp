#include <orl/Log.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerErrors.h>

#include "support/ContainerFiles.h"
#include "support/FakeCodeIdentity.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedPersona.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using orl::test::FakeCodeIdentity;
using orl::test::ScopedEnvironment;
using orl::test::ScopedPersona;

// The volumes need not exist, because these tests compare locations as text.
const orl::Persona kEnterprise{501, orl::kPersonaTypeEnterprise, "/Volumes/Enterprise"};
// Has a usable volume path, so it can be turned down for its type alone.
const orl::Persona kPersonal{502, orl::kPersonaTypePersonal, "/Volumes/Personal"};

// Reduces a URL to its decoded path so that it can be compared with a plain string. An absent URL
// stays absent and does not turn into an empty path.
std::optional<std::string> pathOf(const std::optional<orl::URL> &url) {
    if (!url) return std::nullopt;
    // A fatal assertion is not possible in a function that returns a value, so a wrong scheme is
    // recorded and the path still returned.
    EXPECT_TRUE(url->isFileURL());
    return url->path();
}

// Every test starts and ends with no persona and with HOME pointing at a fresh directory.
class ContainerLocation : public ::testing::Test {
  protected:
    void SetUp() override {
        orl::setPersona(std::nullopt);
        homeEnv.set("HOME", home.path());
    }
    void TearDown() override { orl::setPersona(std::nullopt); }
    // Declared before the guard on HOME and therefore destroyed after it, so the directory lasts
    // as long as the guard that points to it.
    orl::test::TempDir home;
    ScopedEnvironment homeEnv;
};

// Each slash or space in the identifier becomes a dash, which keeps the result a single directory
// name: "com.example/App 2" gives "com.example-App-2". A slash at the end of the base does not
// lead to a double one.
TEST_F(ContainerLocation, FromSigningIdAndBase) {
    EXPECT_EQ(pathOf(ORLContainer::containerURLForAppSigningIdInBaseDirectory("com.example/App 2", "/tmp/h")),
              "/tmp/h/Library/Containers/com.example-App-2");
    EXPECT_EQ(pathOf(ORLContainer::containerURLForAppSigningIdInBaseDirectory("a", "/tmp/h/")),
              "/tmp/h/Library/Containers/a");
    auto url = ORLContainer::containerURLForAppSigningIdInBaseDirectory("a b", "/tmp/x y");
    ASSERT_TRUE(url);
    // Only the identifier is rewritten. The space in the base stays part of the path and shows up
    // as %20 in the URL text.
    EXPECT_EQ(url->absoluteString(), "file:///tmp/x%20y/Library/Containers/a-b");
}

TEST_F(ContainerLocation, NoLocationWithoutSigningIdOrBase) {
    // Capturing has to begin before the calls, since the last check is that none of them logged
    // anything.
    orl::log::ScopedCapture capture;
    EXPECT_FALSE(ORLContainer::containerURLForAppSigningIdInBaseDirectory("", "/tmp/h"));
    EXPECT_FALSE(ORLContainer::containerURLForAppSigningIdInBaseDirectory(std::nullopt, "/tmp/h"));
    EXPECT_FALSE(ORLContainer::containerURLForAppSigningIdInBaseDirectory("com.example.App", ""));
    EXPECT_FALSE(ORLContainer::containerURLForAppSigningIdInBaseDirectory("com.example.App", std::nullopt));
    // Identifiers that would name the containers folder itself or its parent have no container.
    EXPECT_FALSE(ORLContainer::containerURLForAppSigningIdInBaseDirectory(".", "/tmp/h"));
    EXPECT_FALSE(ORLContainer::containerURLForAppSigningIdInBaseDirectory("..", "/tmp/h"));
    // Three dots have no special meaning to the file system, so this is an ordinary name.
    EXPECT_EQ(pathOf(ORLContainer::containerURLForAppSigningIdInBaseDirectory("...", "/tmp/h")),
              "/tmp/h/Library/Containers/...");
    // The slash turns into a dash, and the resulting ".-" no longer refers to the containers
    // folder.
    EXPECT_EQ(pathOf(ORLContainer::containerURLForAppSigningIdInBaseDirectory("./", "/tmp/h")),
              "/tmp/h/Library/Containers/.-");
    EXPECT_FALSE(ORLContainer::containerURLForAppSigningId(""));
    EXPECT_TRUE(capture.sink().entries().empty()) << "no location is not an error";
}

TEST_F(ContainerLocation, DefaultBaseIsTheHomeDirectory) {
    EXPECT_EQ(ORLContainer::currentPersonaOrHomeDirectory(), home.path());
    EXPECT_EQ(pathOf(ORLContainer::containerURLForAppSigningId("com.example.App")),
              home.path() + "/Library/Containers/com.example.App");
}

// The home argument has no effect on this method. Even an empty or absent one gives the location
// under HOME, where the base directory variant would give none.
TEST_F(ContainerLocation, AndHomeDirectoryIgnoresTheHome) {
    auto expected = ORLContainer::containerURLForAppSigningId("com.example.App");
    ASSERT_TRUE(expected);
    for (const std::optional<std::string> &other :
         {std::optional<std::string>("/somewhere/else"), std::optional<std::string>(""),
          std::optional<std::string>()})
        EXPECT_EQ(ORLContainer::containerURLForAppSigningIdAndHomeDirectory("com.example.App", other),
                  expected);
}

// The volume wins over HOME and over a home passed in, and it also fills in when no home is
// passed.
TEST_F(ContainerLocation, EnterprisePersonaReplacesTheHome) {
    ScopedPersona persona(kEnterprise);
    EXPECT_EQ(ORLContainer::currentPersonaVolume(), "/Volumes/Enterprise");
    EXPECT_EQ(ORLContainer::currentPersonaOrHomeDirectoryOverride("/home/someone"), "/Volumes/Enterprise");
    EXPECT_EQ(ORLContainer::currentPersonaOrHomeDirectoryOverride(std::nullopt), "/Volumes/Enterprise");
    EXPECT_EQ(ORLContainer::currentPersonaOrHomeDirectory(), "/Volumes/Enterprise");
    EXPECT_EQ(pathOf(ORLContainer::containerURLForAppSigningId("com.example.App")),
              "/Volumes/Enterprise/Library/Containers/com.example.App");
    EXPECT_EQ(pathOf(ORLContainer::containerURLForCodeIdentity(
                  FakeCodeIdentity::make("com.example.App", true), "/home/someone")),
              "/Volumes/Enterprise/Library/Containers/com.example.App");
}

// Three personas fail for different reasons: a personal type, a type that is not the enterprise
// one, and the right type with an empty volume path. All behave as if no persona were set.
TEST_F(ContainerLocation, OtherPersonasAreIgnored) {
    for (const orl::Persona &p : {kPersonal, orl::Persona{503, 7, "/Volumes/Odd"},
                                  orl::Persona{504, orl::kPersonaTypeEnterprise, ""}}) {
        ScopedPersona persona(p);
        EXPECT_FALSE(ORLContainer::currentPersonaVolume()) << p.volumePath;
        EXPECT_EQ(ORLContainer::currentPersonaOrHomeDirectoryOverride("/home/someone"), "/home/someone");
        // Without a persona the override is handed back as it is, so an absent one stays absent.
        // HOME is consulted only by the method in the next check.
        EXPECT_EQ(ORLContainer::currentPersonaOrHomeDirectoryOverride(std::nullopt), std::nullopt);
        EXPECT_EQ(ORLContainer::currentPersonaOrHomeDirectory(), home.path());
    }
}

TEST_F(ContainerLocation, PersonaVolumeOfTheLongestPathThatFits) {
    // The slash and the repeated letter make kPersonaPathMax - 1 bytes, which leaves exactly one
    // for the terminator.
    std::string longest = "/" + std::string(orl::kPersonaPathMax - 2, 'v'); // 1023 bytes and the NUL
    {
        // The inner block ends this persona before the next one is set, so the second check cannot
        // see the first volume.
        ScopedPersona persona({600, orl::kPersonaTypeEnterprise, longest});
        EXPECT_EQ(ORLContainer::currentPersonaVolume(), longest);
    }
    // One byte more leaves no room for the terminator. The path is refused as a whole and not cut
    // short, since a shortened path would name a different volume.
    ScopedPersona persona({601, orl::kPersonaTypeEnterprise, longest + "v"});
    EXPECT_FALSE(ORLContainer::currentPersonaVolume()) << "a path that does not fit gives no volume";
}

// The identifier is rewritten by the same rule as when it is passed directly, and success leaves
// the error unset.
TEST_F(ContainerLocation, CodeIdentityInTheHomeDirectory) {
    ErrorRef error;
    auto url = ORLContainer::containerURLForCodeIdentity(FakeCodeIdentity::make("com.example/App 2", true),
                                                         "/tmp/h", &error);
    EXPECT_EQ(pathOf(url), "/tmp/h/Library/Containers/com.example-App-2");
    EXPECT_FALSE(error);
}

TEST_F(ContainerLocation, NoCodeIdentity) {
    orl::log::ScopedCapture capture;
    ErrorRef error;
    EXPECT_FALSE(ORLContainer::containerURLForCodeIdentity(nullptr, "/tmp/h", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
    // The number is EINVAL.
    EXPECT_EQ(error->code(), 22);
    EXPECT_EQ(error->localizedDescription(), "no code identity");
    EXPECT_EQ(error->userInfo().size(), 1u);
    // Building the error also writes it to the debug log, a fact that the test without an
    // out-parameter relies on.
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Debug, "Container error: no code identity"));
}

// The message names the path of the code when the identity has one, which is more useful to a
// reader, and falls back to the identifier otherwise.
TEST_F(ContainerLocation, NotSandboxedNamesTheLocationElseTheSigningId) {
    struct Case {
        std::optional<orl::URL> location;
        std::string expected;
    };
    const Case cases[] = {
        {orl::URL::fileURLWithPath("/Applications/Thing.app"), "/Applications/Thing.app is not Velm-enabled"},
        {std::nullopt, "com.example.Thing is not Velm-enabled"},
    };
    for (const auto &c : cases) {
        ErrorRef error;
        EXPECT_FALSE(ORLContainer::containerURLForCodeIdentity(
            FakeCodeIdentity::make("com.example.Thing", false, c.location), "/tmp/h", &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kORLContainerErrorDomain);
        EXPECT_EQ(error->code(), ORLContainerErrorNotSandboxed);
        EXPECT_EQ(error->localizedDescription(), c.expected);
    }
}

// Errors are logged as they are built, so a log without the message shows that none was made when
// the caller did not ask for it.
TEST_F(ContainerLocation, NotSandboxedWithoutOutParameterBuildsNoError) {
    orl::log::ScopedCapture capture;
    EXPECT_FALSE(ORLContainer::containerURLForCodeIdentity(FakeCodeIdentity::make("com.example.Thing", false),
                                                           "/tmp/h"));
    EXPECT_FALSE(capture.sink().containsFragment("is not Velm-enabled"));
}

TEST_F(ContainerLocation, CodeIdentityWithoutLocationGivesNoUrlAndNoError) {
    // Shared by both calls and checked once at the end, so neither of them may set it. A caller
    // has to test the URL, because a missing one does not imply an error.
    ErrorRef error;
    EXPECT_FALSE(
        ORLContainer::containerURLForCodeIdentity(FakeCodeIdentity::make("", true), "/tmp/h", &error));
    EXPECT_FALSE(
        ORLContainer::containerURLForCodeIdentity(FakeCodeIdentity::make("a", true), std::nullopt, &error));
    EXPECT_FALSE(error);
}

TEST_F(ContainerLocation, ApplicationBundleErrorIsPassedOnUnchanged) {
    auto bundle = orl::URL::fileURLWithPath(home.sub("Missing.app"));
    // Obtained straight from the code signing call, this is the reference the container methods
    // have to match. Comparing with it avoids fixing the texts of that service here.
    ErrorRef direct;
    ASSERT_FALSE(StaticCodeIdentity::createWithURL(bundle, &direct));
    ASSERT_TRUE(direct);

    // Covers both overloads, the one that takes a home and the one that does not. The bundle fails
    // before a base matters, so the outcome has to be the same.
    for (int withHome = 0; withHome < 2; ++withHome) {
        ErrorRef error;
        auto url = withHome ? ORLContainer::containerURLForApplicationAtURL(bundle, "/tmp/h", &error)
                            : ORLContainer::containerURLForApplicationAtURL(bundle, &error);
        EXPECT_FALSE(url);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), direct->domain());
        EXPECT_EQ(error->code(), direct->code());
        EXPECT_EQ(error->localizedDescription(), direct->localizedDescription());
    }
    EXPECT_FALSE(ORLContainer::containerURLForApplicationAtURL(bundle)) << "no out-parameter: still no URL";
}

// The openings by code identity and by signing identifier build the container path without a URL
// for an absolute base: it must be the path of the URL that the location functions give.
TEST_F(ContainerLocation, OpeningsOpenTheContainerAtTheLocationsPath) {
    orl::log::ScopedCapture capture;
    const orl::test::TempDir volume;
    struct Case {
        const char *signingId;
        const char *homeSuffix; // appended to the home: a trailing slash, or nothing
        bool persona;           // an enterprise persona whose volume replaces the home
    } cases[] = {
        {"com.example.App", "", false},
        {"com.example/App 2", "/", false},
        {"com.ex\xc3\xa4mple.Other", "", false},
        {"com.example.App", "//", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.signingId) + (c.persona ? " on the persona's volume" : ""));
        std::optional<ScopedPersona> persona;
        if (c.persona) persona.emplace(orl::Persona{777, orl::kPersonaTypeEnterprise, volume.path()});
        const std::string home = this->home.path() + c.homeSuffix;
        const auto code = FakeCodeIdentity::make(c.signingId, true);
        const auto url = pathOf(ORLContainer::containerURLForCodeIdentity(code, home, nullptr));
        ASSERT_TRUE(url);
        EXPECT_EQ(url->rfind(c.persona ? volume.path() : this->home.path(), 0), 0u) << *url;
        const std::string written = orl::test::writeContainer(c.persona ? volume.path() : this->home.path(),
                                                              c.signingId, orl::test::containerMetadata(1));
        EXPECT_EQ(written, *url);

        ErrorRef error;
        auto byCode = ORLContainer::containerForCodeIdentity(code, home, &error);
        ASSERT_TRUE(byCode) << (error ? error->summary() : "");
        EXPECT_EQ(byCode->containerPath(), *url);
        auto bySigningId = ORLContainer::containerForAppSigningId(c.signingId, home, &error);
        ASSERT_TRUE(bySigningId) << (error ? error->summary() : "");
        EXPECT_EQ(bySigningId->containerPath(), *url);
    }
}

} // namespace
