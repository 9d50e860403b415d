// The path helpers that callers use to skip copies must agree with the ones that copy.
#include <orl/Path.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The first two tests run over these spellings: repeated slashes, "." and ".." at the front, in
// the middle and at the end, and names that merely contain dots, such as "/a./b" and "/a/...",
// which are ordinary names.
const std::vector<std::string> kPaths = {
    "",       "/",   "//",    "///",    ".",      "./",      "/.",      "/./",   "a",      "a/",
    "/a",     "/a/", "/a//b", "/a/./b", "/a/.",   "/a/..",   "/a/../b", "..",    "../a",   "a/b/c",
    "/a/b/c", "a//", "/.a",   "/a./b",  "/a/.b/", "/a/b/c/", "//a",     "./a/b", "/a/b/.", "/a/...",
};

TEST(Path, IsNormalizedExactlyWhenNormalizingChangesNothing) {
    for (const auto &p : kPaths)
        EXPECT_EQ(orl::path::isNormalized(p), orl::path::normalized(p) == p) << "\"" << p << "\"";
}

TEST(Path, AppendJoinedAppendsWhatAppendingComponentMakes) {
    const std::vector<std::string> components = {"", "b", "/b", "//b/c", "b/", "/"};
    for (const auto &base : kPaths)
        for (const auto &component : components) {
            // The text already in the string must survive, so a helper that assigned instead of
            // appending would fail here.
            std::string out = "prefix:";
            orl::path::appendJoined(out, base, component);
            EXPECT_EQ(out, "prefix:" + orl::path::appendingComponent(base, component))
                << "\"" << base << "\" + \"" << component << "\"";
        }
}

} // namespace

namespace {

TEST(Path, WithoutTrailingSlashesKeepsTheRootAndEveryInnerSlash) {
    // Trimming stops at the last slash of "//", since an empty result would no longer mean the
    // root.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},     {"/", "/"},        {"//", "/"},        {"a", "a"},        {"a/", "a"},
        {"a//", "a"}, {"/a/b/", "/a/b"}, {"/a//b", "/a//b"}, {"link/", "link"},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(orl::path::withoutTrailingSlashes(path), expected) << "\"" << path << "\"";
}

TEST(Path, ASingleNameIsOneItemOfAFolder) {
    using namespace std::string_literals;
    for (const auto &name : {"a"s, ".a"s, "..."s, "a b"s, "Container.plist"s})
        EXPECT_TRUE(orl::path::isSingleName(name)) << "\"" << name << "\"";
    // The s suffix keeps the whole length of "a\0b"; as a plain C string it would be cut to "a"
    // and count as a single name.
    for (const auto &name : {""s, "."s, ".."s, "/"s, "a/b"s, "a/"s, "/a"s, "a\0b"s})
        EXPECT_FALSE(orl::path::isSingleName(name)) << "\"" << name << "\"";
}

} // namespace
