// A home, a signed sandboxed application bundle and a schema resource folder of our own, for
// tests that create, upgrade and migrate containers. The shared personal schema is read from
// the fixture's resource folder, so each test (its own process) sets the steps it needs first.
// The signer trust store is a temporary one (XDG_CONFIG_HOME and the system folder), and the
// fixture trusts each bundle it makes or signs (trustBundle), so that creation migrates.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Log.h>
#include <orl/ORLMutableContainer.h>
#include <orl/SignerTrustStore.h>

#include "support/BundleFixture.h"
#include "support/SchemaFiles.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orl::test {

class CreationFixture : public ::testing::Test {
  protected:
    // Writes the schema (steps making "step<i>") before anything loads it, and a bundle.
    void SetUp() override { setUpWith(3, BundleSpec{}); }

    void TearDown() override { SignerTrustStore::setSystemDirectoryOverride(std::nullopt); }

    void setUpWith(size_t steps, const BundleSpec &spec) {
        environment.set("XDG_CONFIG_HOME", tmp.sub("config"));
        SignerTrustStore::setSystemDirectoryOverride(tmp.sub("system-trust"));
        resources = tmp.mkdir("resources");
        writePlistFile(resources + "/PersonalContainer.plist", schemaWithSteps(steps));
        writePlistFile(resources + "/EnterpriseContainer.plist", schemaWithSteps(steps));
        resourceScope = std::make_unique<ScopedResourceDirectory>(resources);
        home = tmp.mkdir("home");
        remakeBundle(spec);
    }

    // Makes (or remakes) the bundle at `bundlePath` and reads its identity.
    void remakeBundle(const BundleSpec &spec) {
        bundlePath = tmp.sub("App.app");
        makeSignedBundle(bundlePath, spec);
        ErrorRef error;
        identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath), &error);
        ASSERT_TRUE(identity) << error->summary();
        containerPath = home + "/Library/Containers/" + spec.signingId.value_or(spec.bundleId);
        trustBundle();
    }

    // Writes the bundle's migration manifest and signs the bundle again as `spec` says.
    void writeManifest(const PlistValue &manifest, const BundleSpec &spec = {}) {
        writePlistFile(bundlePath + "/Contents/Resources/container-migration.plist", manifest);
        signBundle(bundlePath, spec);
        ErrorRef error;
        identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath), &error);
        ASSERT_TRUE(identity) << error->summary();
        trustBundle();
    }

    // Trusts the bundle as it is signed now: its key for its exact identifier, or its ad-hoc code
    // digest. Call it again after signing the bundle anew.
    void trustBundle() {
        auto code = std::dynamic_pointer_cast<const StaticCodeIdentity>(identity);
        ASSERT_TRUE(code);
        ErrorRef error;
        bool added = code->isAdHoc()
                         ? SignerTrustStore::addAdHocPin(*code, TrustScope::User, nullptr, &error)
                         : SignerTrustStore::addSigner(*code->signerKey(), {code->signingIdentifier()},
                                                       TrustScope::User, nullptr, &error);
        ASSERT_TRUE(added) << error->summary();
    }

    std::shared_ptr<ORLMutableContainer>
    create(ErrorRef *error, ORLMutableContainerOptions options = ORLMutableContainerOptionCreate) {
        return ORLMutableContainer::containerForCodeIdentity(identity, home, options, error);
    }

    // The compiled data of the bundle's designated requirement.
    PlistData identity_data() const { return identity->designatedRequirement()->data(); }

    TempDir tmp;
    ScopedEnvironment environment;
    std::unique_ptr<log::ScopedCapture> capture;
    std::string resources, home, bundlePath, containerPath;
    std::unique_ptr<ScopedResourceDirectory> resourceScope;
    CodeIdentityRef identity;
};

} // namespace orl::test
