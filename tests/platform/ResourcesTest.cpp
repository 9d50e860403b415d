#include <orl/Resources.h>

#include "platform/ResourceLocation.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The resource folder is process-wide: every test leaves the default in place.
class Resources : public ::testing::Test {
  protected:
    orl::test::TempDir dir;
    void TearDown() override { orl::setResourceDirectory(std::nullopt); }
};

TEST_F(Resources, SetFolderWinsAndFindsOnlyExistingFiles) {
    std::string schema = dir.write("PersonalContainer.plist", "<plist/>");
    dir.write("README", "no extension");
    orl::setResourceDirectory(dir.path());
    EXPECT_EQ(orl::resourceDirectory(), dir.path());

    EXPECT_EQ(orl::resourceURL("PersonalContainer", "plist"), orl::URL::fileURLWithPath(schema));
    EXPECT_EQ(orl::resourceURL("README", ""), orl::URL::fileURLWithPath(dir.sub("README")));
    EXPECT_EQ(orl::resourceURL("EnterpriseContainer", "plist"), std::nullopt);
    EXPECT_EQ(orl::resourceURL("PersonalContainer", ""), std::nullopt);
    EXPECT_EQ(orl::resourceURL("PersonalContainer", "xml"), std::nullopt);
    EXPECT_EQ(orl::resourceURL("", "plist"), std::nullopt);
}

TEST_F(Resources, WithoutASetFolderUsesTheBuildTree) {
    orl::setResourceDirectory(dir.path());
    orl::setResourceDirectory(std::nullopt);
    // The test program has no installation around it, so the source tree's folder serves.
    EXPECT_EQ(orl::resourceDirectory(), std::string(ORL_SOURCE_DIR) + "/resources");
}

TEST(ResourceLocation, TheLibraryImageIsTheFileHoldingItsCode) {
    // The tests link the static archive, so the library's code is in this program.
    auto image = orl::libraryImagePath();
    ASSERT_TRUE(image);
    EXPECT_EQ(fs::canonical(*image), fs::canonical("/proc/self/exe"));
}

TEST(ResourceLocation, InstalledFolderIsFoundRelativeToTheLibrary) {
    orl::test::TempDir prefix;
    prefix.write("lib/liborlcontainers.so.0.1.0", "elf");
    prefix.write("lib/x86_64-linux-gnu/liborlcontainers.so.0.1.0", "elf");
    prefix.mkdir("share/orl-containers");
    prefix.mkdir("bin");
    fs::create_symlink(prefix.sub("lib/liborlcontainers.so.0.1.0"), prefix.sub("bin/liborlcontainers.so"));
    const std::string installed = prefix.sub("share/orl-containers");

    struct Case {
        const char *image;
        const char *relative;
        std::optional<std::string> expected;
    } cases[] = {
        {"lib/liborlcontainers.so.0.1.0", "../share/orl-containers", installed},
        {"lib/x86_64-linux-gnu/liborlcontainers.so.0.1.0", "../../share/orl-containers", installed},
        // A link to the library counts from the library's real place, not from the link's.
        {"bin/liborlcontainers.so", "../share/orl-containers", installed},
        // The same libdir without the folder beside it: not an installation.
        {"lib/x86_64-linux-gnu/liborlcontainers.so.0.1.0", "../share/orl-containers", std::nullopt},
        {"lib/missing.so", "../share/orl-containers", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orl::installedResourceDirectory(prefix.sub(c.image), c.relative), c.expected) << c.image;

    // A file where the folder should be is not a resource folder.
    orl::test::TempDir other;
    other.write("lib/liborlcontainers.so", "elf");
    other.write("share/orl-containers", "not a folder");
    EXPECT_EQ(
        orl::installedResourceDirectory(other.sub("lib/liborlcontainers.so"), "../share/orl-containers"),
        std::nullopt);
}

} // namespace
