// A home, a signed sandboxed application bundle and a schema resource folder of our own, for
// tests that create, upgrade and migrate containers. The shared personal schema is read from
// the fixture's resource folder, so each test (its own process) sets the steps it needs first.
#pragma once

#include <orl/CodeIdentity.h>
#include <orl/Log.h>
#include <orl/ORLMutableContainer.h>

#include "support/BundleFixture.h"
#include "support/SchemaFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orl::test {

class CreationFixture : public ::testing::Test {
  protected:
    // Writes the schema (steps making "step<i>") before anything loads it, and a bundle.
    void SetUp() override { setUpWith(3, BundleSpec{}); }

    void setUpWith(size_t steps, const BundleSpec &spec) {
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
    }

    // Writes the bundle's migration manifest and signs the bundle again as `spec` says.
    void writeManifest(const PlistValue &manifest, const BundleSpec &spec = {}) {
        writePlistFile(bundlePath + "/Contents/Resources/container-migration.plist", manifest);
        signBundle(bundlePath, spec);
        ErrorRef error;
        identity = StaticCodeIdentity::createWithURL(URL::fileURLWithPath(bundlePath), &error);
        ASSERT_TRUE(identity) << error->summary();
    }

    std::shared_ptr<ORLMutableContainer>
    create(ErrorRef *error, ORLMutableContainerOptions options = ORLMutableContainerOptionCreate) {
        return ORLMutableContainer::containerForCodeIdentity(identity, home, options, error);
    }

    // The compiled data of the bundle's designated requirement.
    PlistData identity_data() const { return identity->designatedRequirement()->data(); }

    TempDir tmp;
    std::unique_ptr<log::ScopedCapture> capture;
    std::string resources, home, bundlePath, containerPath;
    std::unique_ptr<ScopedResourceDirectory> resourceScope;
    CodeIdentityRef identity;
};

} // namespace orl::test
