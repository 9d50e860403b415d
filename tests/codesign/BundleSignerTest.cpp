// Making and signing bundles: what createBundle makes, and that it never clobbers.
#include <orl/BundleSigner.h>
#include <orl/CodeIdentity.h>

#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using orl::test::TempDir;

// Makes bundles in a temporary folder and follows them from creation through signing to
// validation. A new bundle has no signature, so reading its identity fails until signBundle has
// run. The other tests check that bad input or an occupied path gives an error code and leaves the
// disk as it was.
TEST(BundleSigner, CreatesAMinimalBundleThatSignsAndValidates) {
    TempDir tmp;
    const std::string path = tmp.sub("Hello World.app");
    ErrorRef error;
    ASSERT_TRUE(orl::BundleSigner::createBundle(orl::URL::fileURLWithPath(path), "com.example.Hello", &error))
        << error->summary();
    EXPECT_TRUE(fs::is_directory(path + "/Contents/Resources"));
    struct stat st;
    // The executable takes the bundle's name without ".app", with the space kept.
    ASSERT_EQ(lstat((path + "/Contents/bin/Hello World").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Unsigned until signed.
    EXPECT_FALSE(StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(path), &error));
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorUnsigned);
    // The options are left empty, so the identifier checked below comes from the one given to
    // createBundle.
    ASSERT_TRUE(orl::BundleSigner::signBundle(orl::URL::fileURLWithPath(path), {}, &error))
        << error->summary();
    auto identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(path), &error);
    ASSERT_TRUE(identity) << error->summary();
    EXPECT_EQ(identity->executablePath(), "Contents/bin/Hello World");
    EXPECT_EQ(identity->signingIdentifier(), "com.example.Hello");
    EXPECT_FALSE(identity->isVelmed());
    EXPECT_TRUE(identity->designatedRequirement()->validate(*identity));
}

TEST(BundleSigner, NeverCreatesOverAnExistingItem) {
    TempDir tmp;
    // The path is taken by a plain file, and its text is compared afterwards to show that it was
    // neither replaced nor emptied.
    const std::string path = tmp.write("App.app", "precious");
    ErrorRef error;
    EXPECT_FALSE(orl::BundleSigner::createBundle(orl::URL::fileURLWithPath(path), "com.example.App", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorIO);
    EXPECT_EQ(orl::test::readFile(path), "precious");
}

TEST(BundleSigner, RefusesUnusableIdentifiers) {
    TempDir tmp;
    const auto url = orl::URL::fileURLWithPath(tmp.sub("App.app"));
    ErrorRef error;
    EXPECT_FALSE(orl::BundleSigner::createBundle(url, "", &error));
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorInvalidArgument);
    EXPECT_FALSE(fs::exists(url.path()));
    // A path with a NUL byte would make the bundle at the path before the byte.
    const std::string cut = tmp.sub("Cut");
    EXPECT_FALSE(orl::BundleSigner::createBundle(
        orl::URL::fileURLWithPath(cut + std::string(1, '\0') + ".app"), "com.example.App", &error));
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorInvalidArgument);
    EXPECT_FALSE(fs::exists(cut));
    // A valid bundle is needed here so that the refusal below can come only from the identifier.
    ASSERT_TRUE(orl::BundleSigner::createBundle(url, "com.example.App"));
    orl::BundleSigningOptions options;
    // An identifier set to the empty string isn't the same as one left unset: the first is
    // refused, the second falls back to the bundle's own.
    options.signingIdentifier = "";
    EXPECT_FALSE(orl::BundleSigner::signBundle(url, options, &error));
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorInvalidArgument);
    // The refusal must come before anything is written, so no signature file may be left behind.
    EXPECT_FALSE(fs::exists(url.path() + "/Contents/Signature.plist"));
}
