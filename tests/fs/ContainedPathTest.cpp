// ContainedPath: resolution of paths beneath a container directory.
#include "fs/ContainedPath.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::ContainedPath;
using Status = ContainedPath::Status;

// Each test gets a new temporary tree with the container in c and a folder named elsewhere beside
// it, so a path that reaches elsewhere has left the container. The links have targets that lie
// inside, lie outside, loop or are absent.
class ContainedPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = tmp.mkdir("c");
        tmp.mkdir("c/Data/a/b");
        tmp.write("c/Data/file", "x");
        tmp.mkdir("elsewhere/store");
        link("a/b", "c/Data/rel");
        link(root + "/Data/a", "c/Data/abs");
        // A relative target starts from the folder that holds the link. From c/Data the first step
        // up gives c and the second gives the folder above it, so this link leaves the container
        // just as the absolute one to elsewhere does.
        link("../../elsewhere", "c/Data/climb");
        link(tmp.path() + "/elsewhere", "c/Data/out");
        // This link sits one level deeper, in Data/a, so its two steps up end at the root itself
        // and stay inside. One more step up leaves, which the case Data/a/up2/.. relies on.
        link("../..", "c/Data/a/up2");
        link("loop", "c/Data/loop");
        link("missing-target", "c/Data/dangling");
        // The first step up only cancels the absent folder nowhere. The next two go from Data to c
        // and to the folder above, so the target lies outside although part of it does not exist.
        link("nowhere/../../../elsewhere", "c/Data/pastNothing");
    }
    void link(const std::string &target, const std::string &at) {
        ASSERT_EQ(symlink(target.c_str(), tmp.sub(at).c_str()), 0);
    }

    orl::test::TempDir tmp;
    std::string root;
};

TEST_F(ContainedPathTest, Resolutions) {
    struct Case {
        std::string path; // relative to the root
        bool followFinal;
        Status status;
        std::string resolved; // relative to the root, for Found and Missing
        // Found cases leave this at 0, so the loop also checks that a found path carries no error.
        int error = 0;
    };
    const Case cases[] = {
        {"", false, Status::Found, ""},
        {"Data/a/b", false, Status::Found, "Data/a/b"},
        {"Data/rel/new/deeper", false, Status::Missing, "Data/a/b/new/deeper", ENOENT},
        {"Data/abs/b", false, Status::Found, "Data/a/b"},
        {"Data/rel", false, Status::Found, "Data/rel"}, // the link itself
        {"Data/rel", true, Status::Found, "Data/a/b"},  // its target
        {"Data/a/up2/Data/file", false, Status::Found, "Data/file"},
        {"Data/dangling", true, Status::Missing, "Data/missing-target", ENOENT},
        {"Data/climb/store", false, Status::Escapes, "", EXDEV},
        {"Data/out", true, Status::Escapes, "", EXDEV},
        {"Data/out", false, Status::Found, "Data/out"},
        {"Data/a/up2/..", false, Status::Escapes, "", EXDEV},
        {"Data/loop/x", false, Status::Failed, "", ELOOP},
        {"Data/file/x", false, Status::Failed, "", ENOTDIR},
        // A missing folder and a ".." after it: what the walk hands back holds neither.
        {"Data/pastNothing/store", false, Status::Escapes, "", EXDEV},
        {"Data/none/../a/b/new", false, Status::Missing, "Data/a/b/new", ENOENT},
        {"Data/none/../rel", true, Status::Missing, "Data/a/b", ENOENT},
        {"Data/none/deeper/../x", false, Status::Missing, "Data/none/x", ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + (c.followFinal ? " (following)" : ""));
        // The empty case passes the root without a trailing slash. Every case names Data as the
        // data directory, but Data is a plain folder here, so the links below it are still held to
        // the container.
        auto r = ContainedPath::resolve(
            root, c.path.empty() ? root : root + "/" + c.path,
            c.followFinal ? orl::FinalLink::Followed : orl::FinalLink::NotFollowed, root + "/Data");
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.error(), c.error);
        if (c.status == Status::Found || c.status == Status::Missing) {
            EXPECT_EQ(r.path(), c.resolved.empty() ? root : root + "/" + c.resolved);
        }
    }
}

TEST_F(ContainedPathTest, ActsOnTheFolderItChecked) {
    // The item new is absent, but its parent is reached through rel, so the descriptor has to be
    // that of Data/a/b.
    auto r = ContainedPath::resolve(root, root + "/Data/rel/new", orl::FinalLink::NotFollowed);
    ASSERT_EQ(r.status(), Status::Missing);
    ASSERT_GE(r.parentDescriptor(), 0);
    // The parent found is the link's target folder, and it stays the one acted on.
    struct stat st {};
    ASSERT_EQ(fstat(r.parentDescriptor(), &st), 0);
    struct stat expected {};
    ASSERT_EQ(stat(tmp.sub("c/Data/a/b").c_str(), &expected), 0);
    EXPECT_EQ(st.st_ino, expected.st_ino);

    // With the final link not followed, the item is the link itself, which lies inside the
    // container. That is why it is Found, and why unlinkItem removes the link and not the folder
    // it points to.
    auto link = ContainedPath::resolve(root, root + "/Data/out", orl::FinalLink::NotFollowed);
    ASSERT_EQ(link.status(), Status::Found);
    EXPECT_TRUE(S_ISLNK(link.itemStatus().st_mode));
    EXPECT_EQ(link.unlinkItem(), 0);
    EXPECT_EQ(access(tmp.sub("elsewhere/store").c_str(), F_OK), 0) << "the target stays";
}

TEST_F(ContainedPathTest, DataDirectoryEntryIsFollowedWhereverItLeads) {
    const std::string linkedRoot = tmp.sub("linked");
    ASSERT_EQ(mkdir(linkedRoot.c_str(), 0700), 0);
    link(tmp.path() + "/elsewhere", "linked/Data");
    auto through = ContainedPath::resolve(linkedRoot, linkedRoot + "/Data/store", orl::FinalLink::NotFollowed,
                                          linkedRoot + "/Data");
    EXPECT_EQ(through.status(), Status::Found);
    // The path keeps the name it was asked for under Data and is not rewritten to the link's
    // target, unlike a path through an inner link such as Data/rel.
    EXPECT_EQ(through.path(), linkedRoot + "/Data/store");
    auto itself = ContainedPath::resolve(linkedRoot, linkedRoot + "/Data", orl::FinalLink::Followed,
                                         linkedRoot + "/Data");
    EXPECT_EQ(itself.status(), Status::Found);
    EXPECT_TRUE(S_ISDIR(itself.itemStatus().st_mode));
    // Without naming it as the data directory the same link leads out.
    auto refused =
        ContainedPath::resolve(linkedRoot, linkedRoot + "/Data/store", orl::FinalLink::NotFollowed);
    EXPECT_EQ(refused.status(), Status::Escapes);
}

} // namespace
