// The symlink action: the link's content on the home volume and on a persona volume, and what it
// does with what stands at the link's place.
#include <orl/ORLContainerAction.h>

#include "support/ActionFixture.h"

#include <gtest/gtest.h>

namespace {

using orl::test::readFile;
using orl::test::TestMutableContainer;

// Tests built on this fixture use its ready-made home and container; the persona test and the
// letter-case test are plain TESTs because they need a home of their own.
class SymlinkActionTest : public orl::test::ActionFixture {};

TEST_F(SymlinkActionTest, ContentOnTheHomeVolumeIsRelativeToTheLinksFolder) {
    struct Case {
        std::string target, link, content;
    };
    const std::string c = containerPath;
    // The content climbs from the link's folder to the deepest folder shared with the target. In
    // the first case "~" means the real home for the target but Data for the link. The link's
    // folder is home/Library/Containers/com.example.App/Data/Library, which shares home/Library
    // with the target, so the four folders below that give "../../../../Fonts". Two paths in one
    // folder need no climb, as "same-target" shows.
    const Case cases[] = {
        {"~/Library/Fonts", "~/Library/Fonts", "../../../../Fonts"},
        {home + "/Library/Preferences/p.plist", c + "/Data/Library/Preferences/p.plist",
         "../../../../../Preferences/p.plist"},
        {"${container}/Library/same-target", "${container}/Library/same-link", "same-target"},
        {"${realhome}/Pictures", "Pictures", "../../../../Pictures"},
    };
    for (const auto &k : cases) {
        ErrorRef error;
        ASSERT_TRUE(perform(ORLContainerAction::actionSymlinkTo(k.target, k.link), &error))
            << (error ? error->summary() : "");
        // Evaluating and rebasing the link specification gives the place in the container, so a
        // case may spell its link with a tilde, a variable, an absolute path or a bare name.
        auto linkPath = container->rebasedFileURL(*container->evaluatePathSpecification(k.link, *fm)).path();
        EXPECT_EQ(linkContent(linkPath), k.content) << k.link;
    }
}

TEST(SymlinkComponentsTest, ComponentsAreComparedWithCase) {
    orl::test::TempDir tmp;
    const std::string upper = tmp.mkdir("Users/A"), lower = tmp.mkdir("Users/a");
    auto container = TestMutableContainer::make(lower, lower + "/Library/Containers/x");
    tmp.mkdir("Users/a/Library/Containers/x/Data");
    HostFileManager fm;
    // The link's folder is Users/a/Library/Containers/x/Data. Below the shared "Users" stand a,
    // Library, Containers, x and Data, hence five steps up before "A/Fonts".
    ASSERT_TRUE(
        ORLContainerAction::actionSymlinkTo(upper + "/Fonts", "Fonts")->performWithContainer(*container, fm));
    char buffer[4096];
    // readlink writes no closing zero byte, so the string is built from the returned length. The
    // check for n > 0 has to come first, because -1 would be taken as a huge length.
    ssize_t n = readlink((lower + "/Library/Containers/x/Data/Fonts").c_str(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // Only what the two share up to "Users" is dropped; "A" and "a" differ.
    EXPECT_EQ(std::string(buffer, n), "../../../../../A/Fonts");
}

TEST(SymlinkPersonaTest, ContentOnAPersonaVolumeIsTheAbsoluteTarget) {
    orl::test::TempDir tmp;
    const std::string home = tmp.mkdir("volume/home");
    tmp.mkdir("volume/home/Library/Containers/x/Data");
    TestMutableContainer::Fields fields;
    fields.home = home;
    fields.containerPath = home + "/Library/Containers/x";
    // The persona volume is the folder above the home. With the same two specifications a home
    // volume gives "../../../../Fonts"; this field alone switches the content to the absolute
    // path.
    fields.personaVolume = tmp.sub("volume");
    auto container = TestMutableContainer::make(fields);
    HostFileManager fm;
    ASSERT_TRUE(ORLContainerAction::actionSymlinkTo("~/Library/Fonts", "~/Library/Fonts")
                    ->performWithContainer(*container, fm));
    char buffer[4096];
    ssize_t n = readlink((home + "/Library/Containers/x/Data/Library/Fonts").c_str(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, n), home + "/Library/Fonts");
}

TEST_F(SymlinkActionTest, ASecondRunChangesNothing) {
    auto action = ORLContainerAction::actionSymlinkTo("~/Music", "Music");
    ASSERT_TRUE(perform(action));
    struct stat before {};
    // The inode number is kept for comparison, since a link made anew would have the same content
    // and could not be told apart by reading it.
    ASSERT_EQ(lstat((data + "/Music").c_str(), &before), 0);
    ErrorRef error;
    EXPECT_TRUE(perform(action, &error));
    EXPECT_FALSE(error);
    struct stat after {};
    ASSERT_EQ(lstat((data + "/Music").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(exists(container->backupURL()->path()));
}

TEST_F(SymlinkActionTest, WhatStandsAtTheLinksPlaceIsReplaced) {
    // Another link: removed. A file and a folder: archived. Nothing: the parent is made.
    ASSERT_EQ(symlink("somewhere", (data + "/Music").c_str()), 0);
    tmp.write("home/Library/Containers/com.example.App/Data/Pictures", "a file");
    tmp.write("home/Library/Containers/com.example.App/Data/Videos/clip", "a clip");
    // Four starting states go through one loop: a link, a file, a folder with content, and a path
    // whose parent folders are missing.
    for (const char *name : {"Music", "Pictures", "Videos", "deep/er/Desktop"}) {
        ErrorRef error;
        ASSERT_TRUE(
            perform(ORLContainerAction::actionSymlinkTo(std::string("${realhome}/") + name, name), &error))
            << name << ": " << (error ? error->summary() : "");
        EXPECT_TRUE(isLink(data + "/" + name)) << name;
    }
    EXPECT_EQ(linkContent(data + "/Music"), "../../../../Music");
    EXPECT_EQ(readFile(archived("Pictures")), "a file");
    EXPECT_EQ(readFile(archived("Videos/clip")), "a clip");
    EXPECT_FALSE(exists(archived("Music")));
}

// "${realhome}" in the link specification is not redirected into the container. What stands there
// is neither archived nor overwritten: the action fails and the file keeps its content.
TEST_F(SymlinkActionTest, ALinkOutsideTheDataDirectoryCannotReplaceAFileThere) {
    const std::string real = tmp.write("home/Music", "a file in the real home");
    ErrorRef error;
    EXPECT_FALSE(perform(ORLContainerAction::actionSymlinkTo("/somewhere", "${realhome}/Music"), &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, 516)) << error->summary();
    EXPECT_EQ(readFile(real), "a file in the real home");
}

} // namespace
