// The launcher's check in one call: a validated, sandboxed bundle whose container opens and
// allows it, and each way it is refused.
#include <orl/LaunchCheck.h>
#include <orl/ORLContainerErrors.h>
#include <orl/SigningKey.h>

#include "support/BundleFixture.h"
#include "support/ContainerFiles.h"
#include "support/TempDir.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using namespace orl;
using namespace orl::test;

namespace {

// Each test starts from a signed bundle and a container whose metadata holds that bundle's own
// designated requirement, so the check passes until a test changes one of them.
class LaunchCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        spec.key = SigningKey::generate();
        makeSignedBundle(app, spec);
        // The requirement is read back from the bundle, so signing has to come before the
        // container is written.
        auto identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(app));
        ASSERT_TRUE(identity);
        containerPath =
            writeContainer(home, "com.example.App",
                           PlistValue(containerMetadata(2, {identity->designatedRequirement()->data()})));
    }
    // Declared first because the initializers of home and app below use it, and members are
    // initialized in declaration order.
    TempDir tmp;
    BundleSpec spec;
    std::string home = tmp.mkdir("home");
    std::string app = tmp.sub("App.app");
    std::string containerPath;
};

} // namespace

TEST_F(LaunchCheckTest, AnAllowedBundleGivesWhatWasValidated) {
    ErrorRef error;
    auto checked = checkApplicationForLaunch(URL::fileURLWithPath(app), home, &error);
    ASSERT_TRUE(checked) << error->summary();
    EXPECT_TRUE(checked->code->isValidated());
    EXPECT_EQ(checked->code->signingIdentifier(), "com.example.App");
    EXPECT_EQ(checked->container->containerPath(), containerPath);
    // An empty reason means that the container accepts the code.
    EXPECT_EQ(whyContainerRefusesCode(*checked->container, *checked->code), "");
}

TEST_F(LaunchCheckTest, EachRefusalHasItsError) {
    // The changes capture by reference and run later, inside the loop. An empty domain means that
    // only the presence of an error is checked. The row order matters: the container removed by
    // "no container" is still gone for "no bundle", which nevertheless expects the bundle error,
    // so the bundle is examined before the container is opened.
    const struct {
        const char *name;
        std::function<void()> change;
        std::string domain;
        int64_t code;
        std::string description; // a prefix
    } cases[] = {
        {"another signer",
         [&] {
             // Same identifier but a new key: the container is still found by name, and its
             // requirement then fails.
             BundleSpec other = spec;
             other.key = SigningKey::generate();
             signBundle(app, other);
         },
         kPOSIXErrorDomain, EPERM,
         "application \"" + app + "\" is not allowed to use the container \"" + containerPath +
             "\": its signer or code does not satisfy the container's requirements"},
        {"an identifier that maps to the same folder",
         [&] {
             BundleSpec other = spec;
             other.signingId = "com.example.\u00C4pp";
             signBundle(app, other);
         },
         kPOSIXErrorDomain, EPERM,
         "application \"" + app + "\" is not allowed to use the container \"" + containerPath},
        {"contents changed", [&] { std::ofstream(app + "/" + kFixtureResource) << "changed\n"; },
         kCodeSigningErrorDomain, kCodeSigningErrorContentsModified, "the contents of " + app},
        {"not sandboxed",
         [&] {
             BundleSpec plain = spec;
             plain.sandboxed = false;
             signBundle(app, plain);
         },
         kORLContainerErrorDomain, ORLContainerErrorNotSandboxed, "application is not Velmed"},
        {"no container", [&] { std::filesystem::remove_all(containerPath); }, "", 0, ""},
        {"no bundle", [&] { std::filesystem::remove_all(app); }, kCodeSigningErrorDomain,
         kCodeSigningErrorBundleNotFound, "no application bundle at " + app},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Signing with the original spec undoes the signature that the previous row left behind.
        signBundle(app, spec);
        c.change();
        ErrorRef error;
        EXPECT_FALSE(checkApplicationForLaunch(URL::fileURLWithPath(app), home, &error));
        ASSERT_TRUE(error);
        if (c.domain.empty()) continue; // the opening's own error
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
        // rfind with position 0 can match only at the start, so this is a prefix test and the text
        // after it is free.
        EXPECT_EQ(error->localizedDescription()->rfind(c.description, 0), 0u)
            << *error->localizedDescription();
    }
}

TEST_F(LaunchCheckTest, WhyARefusedBundleIsRefused) {
    BundleSpec other = spec;
    other.signingId = "com.example.\u00C4pp";
    signBundle(app, other);
    auto code = StaticCodeIdentity::createValidatedWithURL(URL::fileURLWithPath(app));
    ASSERT_TRUE(code);
    ErrorRef error;
    // Opening succeeds although the code will be refused: finding the container and being allowed
    // to use it are separate steps, and only whyContainerRefusesCode compares the identifiers.
    auto container = ORLContainer::containerForCodeIdentity(code, home, &error);
    ASSERT_TRUE(container) << error->summary();
    EXPECT_EQ(container->containerPath(), containerPath);
    EXPECT_EQ(whyContainerRefusesCode(*container, *code),
              "the container's requirements name the signing identifier \"com.example.App\", not "
              "\"com.example.\u00C4pp\"");
}
