/*
 * Checks how a container turns the locations it is opened with into its home, persona volume,
 * metadata and data paths, and how these then steer the rebasing of file URLs and the shortening
 * of paths for display. The ContainerPaths tests make real directories and symbolic links in a
 * temporary directory, because resolving a path needs a file system. The Rebasing and sanitizing
 * tests hand the fields over directly, so made-up paths such as /Users/a will do. The persona is
 * state outside the container object and has to be set before the container is opened.
 */
#include <orl/ORLContainer.h>

#include "support/ScopedEnvironment.h"
#include "support/ScopedPersona.h"
#include "support/TempDir.h"
#include "support/TestContainer.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using orl::URL;
using orl::test::TempDir;
using orl::test::TestContainer;

class ContainerPaths : public ::testing::Test {
  protected:
    // A persona left set by an earlier test would give the containers opened here a volume, and
    // the test that expects none would fail; clearing it on both sides keeps the tests independent
    // of their order.
    void SetUp() override { orl::setPersona(std::nullopt); }
    void TearDown() override { orl::setPersona(std::nullopt); }
    TempDir dir;
};

TEST_F(ContainerPaths, PathFieldsFromTheInitializer) {
    std::string realHome = dir.mkdir("real-home");
    ASSERT_EQ(symlink(realHome.c_str(), dir.sub("home-link").c_str()), 0);
    std::string containerPath = dir.sub("home-link/Library/Containers/x"); // kept as given

    // Starts as true so that the later EXPECT_FALSE proves that the opening wrote to it.
    bool personaFound = true;
    auto c = TestContainer::withPaths(dir.sub("home-link"), containerPath, &personaFound);
    ASSERT_TRUE(c);
    // The home comes back as the link's target, while the container path below still contains
    // "home-link": only the home is resolved.
    EXPECT_EQ(c->homeDirPath(), realHome);
    EXPECT_FALSE(c->personaVolume());
    EXPECT_FALSE(personaFound);
    EXPECT_EQ(c->containerPath(), containerPath);
    EXPECT_EQ(c->metadataPath(), containerPath + "/Container.plist");
    EXPECT_EQ(c->dataPath(), containerPath + "/Data");
    EXPECT_EQ(c->baseURL(), URL::fileURLWithPath(containerPath));
    EXPECT_EQ(c->dataURL(), URL::fileURLWithPath(containerPath + "/Data"));
}

// The home directory's real path is the state of the links at the first homeDirPath(), which every
// later call (and what rests on it: rebasing, sanitized paths) keeps.
TEST_F(ContainerPaths, HomeRealPathIsTheLinkStateAtFirstUse) {
    std::string first = dir.mkdir("first-home");
    std::string second = dir.mkdir("second-home");
    std::string link = dir.sub("home-link");
    ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
    std::string containerPath = dir.sub("c");
    auto c = TestContainer::withPaths(link, containerPath);
    ASSERT_TRUE(c);

    // The old link must go first, since symlink() fails with EEXIST when the name is taken. An
    // ASSERT in here leaves only the lambda, not the test.
    auto repoint = [&](const std::string &target) {
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    };
    repoint(second); // after the opening, before the first use
    EXPECT_EQ(c->homeDirPath(), second);
    repoint(first);
    EXPECT_EQ(c->homeDirPath(), second);
    // The link leads to first-home again by now. Rebasing still swaps the remembered second-home
    // for the data directory, so second-home/Documents/f becomes c/Data/Documents/f.
    EXPECT_EQ(c->rebasedFileURL(URL::fileURLWithPath(second + "/Documents/f")).path(),
              containerPath + "/Data/Documents/f");
    // The link's present target is not the remembered home, so a file below it counts as outside
    // and comes back unchanged.
    EXPECT_EQ(c->rebasedFileURL(URL::fileURLWithPath(first + "/f")).path(), first + "/f");
    EXPECT_EQ(c->sanitizedPath(second + "/Library/Caches/x"), "~/Library/Caches/x");

    // A home that cannot be resolved at first use is absent, also when it can be later.
    std::string missing = dir.sub("later-home");
    auto late = TestContainer::withPaths(missing, containerPath);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->homeDirPath());
    dir.mkdir("later-home");
    EXPECT_FALSE(late->homeDirPath());
}

// A home that does not resolve and a home that was never given look the same to callers: the
// opening succeeds and homeDirPath() is empty.
TEST_F(ContainerPaths, UnresolvableHomeIsAbsent) {
    auto c = TestContainer::withPaths(dir.sub("no-such-home"), "/c");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->homeDirPath());
    auto none = TestContainer::withPaths(std::nullopt, "/c");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->homeDirPath());
}

// The home given here exists, so the empty container path alone makes the opening fail.
TEST_F(ContainerPaths, EmptyContainerPathIsNoLocation) {
    EXPECT_FALSE(TestContainer::withPaths(dir.path(), ""));
}

TEST_F(ContainerPaths, PersonaVolumeIsResolved) {
    std::string volume = dir.mkdir("volume");
    ASSERT_EQ(symlink(volume.c_str(), dir.sub("volume-link").c_str()), 0);
    // The persona names its volume through a link, and the expectation below is the link's target.
    orl::test::ScopedPersona persona({42, orl::kPersonaTypeEnterprise, dir.sub("volume-link")});
    bool personaFound = false;
    auto c = TestContainer::withPaths(dir.path(), "/c", &personaFound);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->personaVolume(), volume);
    EXPECT_TRUE(personaFound);
}

// The volume directory is never created, so it has no real path. The persona is still reported as
// found, which keeps "no persona" and "a persona whose volume is missing" apart.
TEST_F(ContainerPaths, PersonaVolumeThatCannotBeResolvedIsAbsentButFound) {
    orl::test::ScopedPersona persona({43, orl::kPersonaTypeEnterprise, dir.sub("gone")});
    bool personaFound = false;
    auto c = TestContainer::withPaths(dir.path(), "/c", &personaFound);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->personaVolume());
    EXPECT_TRUE(personaFound) << "the schema choice rests on the volume before its real path";
}

// Home /Users/a, data directory /Users/a/Library/Containers/x/Data.
class Rebasing : public ::testing::Test {
  protected:
    // The data directory lies inside the home, so a path can be below both. That overlap is what
    // the rebasing cases are about.
    std::shared_ptr<TestContainer> container =
        TestContainer::withFields("/Users/a", std::nullopt, "/Users/a/Library/Containers/x");
};

// Equal strings in both fields mean that rebasing must leave the path alone.
struct RebaseCase {
    const char *in;
    const char *out;
};

TEST_F(Rebasing, FileUrls) {
    // Paths at or below the data directory stay, or rebasing twice would nest them.
    // Container.plist is below the home but beside Data, so it does move. Prefixes count only at a
    // component boundary: /Users/ab is not below /Users/a, and DataX is not below Data.
    const RebaseCase cases[] = {
        {"/Users/a/Documents/f", "/Users/a/Library/Containers/x/Data/Documents/f"},
        {"/Users/a", "/Users/a/Library/Containers/x/Data"},
        {"/Users/a/Library/Containers/x/Data", "/Users/a/Library/Containers/x/Data"},
        {"/Users/a/Library/Containers/x/Data/Documents/f", "/Users/a/Library/Containers/x/Data/Documents/f"},
        {"/Users/a/Library/Containers/x/Container.plist",
         "/Users/a/Library/Containers/x/Data/Library/Containers/x/Container.plist"},
        {"/Users/a/Library/Containers/x/DataX",
         "/Users/a/Library/Containers/x/Data/Library/Containers/x/DataX"},
        {"/tmp/f", "/tmp/f"},
        {"/Users/ab/f", "/Users/ab/f"},
        {"/Users", "/Users"},
    };
    for (const auto &c : cases) {
        URL in = URL::fileURLWithPath(c.in);
        URL out = container->rebasedFileURL(in);
        EXPECT_EQ(out, URL::fileURLWithPath(c.out)) << c.in;
        // "In the container" means that rebasing would change nothing, so /tmp/f, which is outside
        // the home, counts as well.
        EXPECT_EQ(in.isInContainer(*container), std::string(c.in) == c.out) << c.in;
    }
}

// The URL's path would match the home /Users/a, so only the scheme keeps it from being rebased.
TEST_F(Rebasing, NonFileUrlsStay) {
    auto url = URL::fromString("https://example.com/Users/a/f");
    ASSERT_TRUE(url);
    EXPECT_EQ(container->rebasedFileURL(*url), *url);
    EXPECT_TRUE(url->isInContainer(*container));
}

TEST_F(Rebasing, AbsentOrEmptyHomeRebasesNothing) {
    // An empty string is a prefix of every path, so an empty home must be treated like an absent
    // one or everything would be rebased.
    for (const std::optional<std::string> &home :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto c = TestContainer::withFields(home, std::nullopt, "/Users/a/Library/Containers/x");
        URL in = URL::fileURLWithPath("/Users/a/Documents/f");
        EXPECT_EQ(c->rebasedFileURL(in), in);
        EXPECT_TRUE(in.isInContainer(*c));
    }
}

TEST_F(Rebasing, PercentEncodedPathsCompareDecoded) {
    auto url = URL::fromString("file:///Users/a/My%20Documents/f");
    ASSERT_TRUE(url);
    EXPECT_EQ(container->rebasedFileURL(*url).path(), "/Users/a/Library/Containers/x/Data/My Documents/f");
}

struct SanitizedCase {
    const char *path;
    const char *expected;
};

TEST(ContainerSanitizedPath, LibraryPrefixElseSanitizer) {
    orl::test::ScopedEnvironment homeEnv;
    // HOME is fixed so that the results do not depend on the account that runs the tests.
    homeEnv.set("HOME", "/home/alice");
    auto c = TestContainer::withFields("/home/alice", std::nullopt, "/home/alice/Library/Containers/x");
    const SanitizedCase cases[] = {
        {"/home/alice/Library/Caches/x", "~/Library/Caches/x"},
        {"/home/alice/Library", "~/Library"},
        // A plain string prefix: "LibraryX" is shortened as well.
        {"/home/alice/LibraryX/y", "~/LibraryX/y"},
        // Everything else goes through the sanitizer, which hides the user name.
        {"/home/alice/Documents/f", "/home/USER/Documents/f"},
        {"/home/bob/Library/f", "/home/USER/Library/f"},
        {"/tmp/f", "/tmp/f"},
        // The sanitizer has nothing to render.
        {"", "<Failure of TzCopySanitizedPath()>"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(c->sanitizedPath(k.path), k.expected) << k.path;
}

TEST(ContainerSanitizedPath, AbsentHomeAlwaysTakesTheSanitizer) {
    orl::test::ScopedEnvironment homeEnv;
    homeEnv.set("HOME", "/home/alice");
    auto c = TestContainer::withFields(std::nullopt, std::nullopt, "/c");
    // The table above shortens this same path to "~/Library/Caches/x"; without a home in the
    // container it falls to the sanitizer.
    EXPECT_EQ(c->sanitizedPath("/home/alice/Library/Caches/x"), "/home/USER/Library/Caches/x");
    // An empty home plus "/Library" would match this path and give "~/Library/Caches", so the
    // empty home must not take part in the prefix test.
    auto empty = TestContainer::withFields("", std::nullopt, "/c");
    EXPECT_EQ(empty->sanitizedPath("/Library/Caches"), "/Library/Caches");
}

} // namespace
