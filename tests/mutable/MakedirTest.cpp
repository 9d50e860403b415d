// makedir: folder creation inside a writable container.
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>

#include "mutable/Makedir.h"
#include "support/FileStatus.h"
#include "support/MutableContainerFixture.h"
#include "support/RunOf.h"
#include "support/TempDir.h"
#include "support/TestMutableContainer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::test::exists;
using orl::test::isFolder;
using orl::test::permissionsOf;

using orl::test::readFile;
using orl::test::TempDir;
using orl::test::TestMutableContainer;

// Runs orl::makedir on real folders, files and links under a temporary home and checks what is
// left on disk. The helper below turns the fixture's container and file manager into a run for
// each call, so every case goes through the same path as far as the link mode. Files and links are
// laid down first, then makedir is called, then both its result and the tree are looked at, since
// a true result alone does not mean that a folder now stands at the path. The last test needs no
// container and checks how a link's target text becomes a path.
class MakedirTest : public orl::test::MutableContainerFixture {
  protected:
    bool makedir(const std::string &path, bool followLinks = true, ErrorRef *error = nullptr) {
        return orl::makedir(path, *orl::test::runOf(*container, *fm),
                            followLinks ? orl::MakedirLinks::Follow : orl::MakedirLinks::Replace, error);
    }
    std::string write(const std::string &inContainer, const std::string &content) {
        return tmp.write("home/Library/Containers/com.example.App/" + inContainer, content);
    }
    void link(const std::string &target, const std::string &at) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    }
};

TEST_F(MakedirTest, CreatesMissingFoldersOwnerOnly) {
    const std::string path = data + "/Library/Application Support/App/Cache";
    ErrorRef error;
    ASSERT_TRUE(makedir(path, true, &error)) << (error ? error->summary() : "");
    for (const char *made : {"/Library", "/Library/Application Support", "/Library/Application Support/App",
                             "/Library/Application Support/App/Cache"})
        EXPECT_EQ(permissionsOf(data + made), 0700u) << made;
    EXPECT_TRUE(makedir(path)) << "an existing folder is success";
}

TEST_F(MakedirTest, FollowsRelativeLinksFromTheLinksFolder) {
    tmp.mkdir("home/Library/Containers/com.example.App/Data/Library");
    // The target counts from the folder that holds the link: Data/Library plus "../Shared/x" gives
    // Data/Shared/x. Counting from the link itself would give Data/Library/Shared/x, which the
    // last check of this step rules out.
    link("../Shared/x", data + "/Library/link");
    ASSERT_TRUE(makedir(data + "/Library/link"));
    EXPECT_TRUE(isFolder(data + "/Shared/x"));
    EXPECT_FALSE(exists(data + "/Library/Shared"));

    // An absolute target inside the container, and a chain of two links.
    link(data + "/Deep/er", data + "/abs");
    link("abs", data + "/chain");
    ASSERT_TRUE(makedir(data + "/chain"));
    EXPECT_TRUE(isFolder(data + "/Deep/er"));
}

TEST_F(MakedirTest, WithoutFollowingALinkIsArchivedAway) {
    tmp.mkdir("home/Library/Containers/com.example.App/Data/target");
    link("target", data + "/link");
    ASSERT_TRUE(makedir(data + "/link", false));
    EXPECT_TRUE(isFolder(data + "/link"));
    EXPECT_TRUE(isFolder(data + "/target")) << "the link's target is left alone";
}

TEST_F(MakedirTest, WhatStandsInTheWay) {
    // Inside the data directory a file is archived and a folder made in its place.
    const std::string blocked = write("Data/Library/Caches", "cached");
    ASSERT_TRUE(makedir(blocked));
    EXPECT_TRUE(isFolder(blocked));
    // The backup mirrors paths relative to the data directory, so Data/Library/Caches is found
    // there as Library/Caches.
    EXPECT_EQ(readFile(container->backupURL()->path() + "/Library/Caches"), "cached");

    // Outside it: success, and nothing changes.
    const std::string metadata = write("Container.plist", "meta");
    const std::string document = tmp.write("home/Documents", "not a folder");
    EXPECT_TRUE(makedir(metadata));
    EXPECT_TRUE(makedir(document));
    EXPECT_EQ(readFile(metadata), "meta");
    EXPECT_EQ(readFile(document), "not a folder");

    // A file standing where a parent folder must be cannot be looked through.
    const std::string file = write("Data/plain", "x");
    ErrorRef error;
    // lstat() on "plain/sub" gives ENOTDIR rather than ENOENT, so the path is not taken for one
    // that is merely missing. The file stays, unlike the one that stood at the very end of the
    // path above.
    EXPECT_FALSE(makedir(file + "/sub", true, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, ENOTDIR)) << error->summary();
    EXPECT_NE(error->localizedDescription()->find("\n\nmakedir()->lstat()\n"), std::string::npos);
    EXPECT_EQ(readFile(file), "x");
}

TEST_F(MakedirTest, LinkLoopsUseUpTheTries) {
    // sysconf() returns -1 where the system sets no limit; 40 is expected then. The number has to
    // agree with makedir's own, because it appears in the message.
    const long limit = sysconf(_SC_SYMLOOP_MAX) < 0 ? 40 : sysconf(_SC_SYMLOOP_MAX);
    link("self", data + "/self");
    link("b", data + "/a");
    link("a", data + "/b");
    for (const char *name : {"self", "a"}) {
        ErrorRef error;
        EXPECT_FALSE(makedir(data + "/" + name, true, &error)) << name;
        ASSERT_TRUE(error) << name;
        EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, ELOOP)) << error->summary();
        // The message names the path that was asked for, even when the tries ended on another link
        // of the loop, as with "a" and "b".
        EXPECT_EQ(error->localizedDescription(),
                  "failed to resolve \"~/Library/Containers/com.example.App/Data/" + std::string(name) +
                      "\" after " + std::to_string(limit) + " tries");
    }
    EXPECT_TRUE(exists(data + "/self"));
}

TEST(ResolveLinkTarget, AgainstTheLinksFolder) {
    // The base is /c/Data/Library, three folders deep, so six ".." steps run out at the root and
    // leave /etc. Targets are plain path text: a colon, a leading "//" and "%41" get no URL
    // meaning.
    const std::pair<std::string, std::string> cases[] = {
        {"x", "/c/Data/Library/x"},
        {"../Shared/x", "/c/Data/Shared/x"},
        {"./a/./b/", "/c/Data/Library/a/b"},
        {"/abs/../other", "/other"},
        {"../../../../../../etc", "/etc"},
        {"a:b", "/c/Data/Library/a:b"},
        {"//host/x", "/host/x"},
        {"sp ace/%41", "/c/Data/Library/sp ace/%41"},
    };
    for (const auto &[target, expected] : cases)
        EXPECT_EQ(orl::resolveLinkTarget("/c/Data/Library/link", target), expected) << target;
}

} // namespace
