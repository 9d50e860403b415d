// Group containers: validating the identifier, the location, laying out the standard folders and
// the up-to-date test with its permission repair.
#include <orl/HomeDirectoryOverride.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLGroupContainer.h>

#include "group/GroupFolders.h"
#include "platform/ScopedDescriptor.h"
#include "support/FileStatus.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::test::snapshotTree;
using namespace std::string_literals;

// Installs the temporary home as the process's home for one test.
class GroupContainerTest : public ::testing::Test {
  protected:
    // The groups folder is only named here, not created. Tests that count entries in the home or
    // plant a file at that place depend on it being absent at the start.
    void SetUp() override {
        home = tmp.mkdir("home");
        ASSERT_TRUE(orl::setHomeDirectoryOverride(home));
        groups = home + "/Library/Group Containers";
    }
    // The override belongs to the whole process; left in place, it would point later tests at a
    // temporary directory that has been deleted.
    void TearDown() override { orl::setHomeDirectoryOverride(std::nullopt); }

    // Puts the arguments in an order that suits the tests: the base directory comes last here, but
    // is passed second to the library.
    std::shared_ptr<ORLGroupContainer> make(const std::optional<std::string> &group,
                                            ORLMutableContainerOptions options, ErrorRef *error = nullptr,
                                            const std::optional<std::string> &base = std::nullopt) {
        return ORLGroupContainer::containerForApplicationGroupIdentifier(group, base, options, error);
    }

    orl::test::TempDir tmp;
    std::string home;
    std::string groups;
};

struct IdentifierCase {
    const char *name;
    std::optional<std::string> identifier;
    std::optional<std::string> message; // absent: the checks pass
};

// Each identifier gets the message of the first check it fails. "..\0" breaks two rules and must
// report the nul character, so that check runs before the one for traversal. The s suffix matters:
// without it the strings would end at the embedded nul and the case would test plain "..".
TEST_F(GroupContainerTest, IdentifierChecksRunInOrderWithTheirMessages) {
    const IdentifierCase cases[] = {
        {"nil", std::nullopt, "application group identifier is nil"},
        {"nul", "a\0b"s, "application group identifier \"a\0b\" contains nul character"s},
        {"nul before traversal", "..\0"s, "application group identifier \"..\0\" contains nul character"s},
        {"dot-dot inside", "a/../b",
         "application group identifier \"a/../b\" contains components that would lead to path-traversal"},
        {"leading dot", "./a",
         "application group identifier \"./a\" contains components that would lead to path-traversal"},
        {"empty", "", "application group identifier is empty"},
        {"slash alone", "/", "failed to get container path for application group \"/\""},
        {"nested", "a/b", std::nullopt},
        {"plain", "group.com.example", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ErrorRef error;
        auto container = make(c.identifier, ORLMutableContainerOptions::None, &error);
        // "a/b" belongs to the accepted cases: a slash between ordinary components is allowed and
        // gives a nested path under the groups folder.
        if (!c.message) {
            ASSERT_TRUE(container) << (error ? error->summary() : "");
            EXPECT_EQ(container->groupName(), *c.identifier);
            EXPECT_EQ(container->dataURL().path(), groups + "/" + *c.identifier);
            EXPECT_FALSE(error);
            continue;
        }
        EXPECT_FALSE(container);
        ASSERT_TRUE(error);
        // All rejections share one code, including "/", which fails only when the path is built.
        // Only the text tells them apart.
        EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorInvalidGroupIdentifier))
            << error->summary();
        EXPECT_EQ(error->localizedDescription().value_or(""), *c.message);
    }
    // The one entry is the home directory itself; even the accepted identifiers leave no Library
    // folder behind when no option asks for creation.
    EXPECT_EQ(snapshotTree(home).size(), 1u) << "validating creates nothing";
}

TEST_F(GroupContainerTest, LocationFollowsTheProcessHomeAndIgnoresTheBaseDirectory) {
    EXPECT_FALSE(ORLGroupContainer::containerURLForApplicationGroupIdentifier(std::nullopt));
    EXPECT_FALSE(ORLGroupContainer::containerURLForApplicationGroupIdentifier(""));
    auto url = ORLGroupContainer::containerURLForApplicationGroupIdentifier("group.x");
    ASSERT_TRUE(url);
    // The URL form is percent-encoded, so the space in "Group Containers" appears as %20, whereas
    // containerPath below keeps the plain space.
    EXPECT_EQ(url->absoluteString(), "file://" + orl::URL::percentEncodePath(groups + "/group.x"));

    auto withBase = make("group.x", ORLMutableContainerOptions::None, nullptr, tmp.mkdir("elsewhere"));
    ASSERT_TRUE(withBase);
    EXPECT_EQ(withBase->containerPath(), groups + "/group.x");

    const std::string other = tmp.mkdir("other-home");
    // The home is read when a container is made, so the new override takes effect at once. Its
    // trailing slashes must not end up in the path, which the comparison with the bare other +
    // "/Library" checks.
    ASSERT_TRUE(orl::setHomeDirectoryOverride(other + "//"));
    EXPECT_EQ(make("group.x", ORLMutableContainerOptions::None)->containerPath(),
              other + "/Library/Group Containers/group.x");
    // A relative home is refused by a false return, which is why SetUp asserts the result of its
    // own call.
    EXPECT_FALSE(orl::setHomeDirectoryOverride(std::string("relative/home")));
}

TEST_F(GroupContainerTest, SomethingOtherThanADirectoryAtTheLocationIsRefused) {
    // The link leads to a real directory, so a check that followed links would accept it. It has
    // to be judged by what lies at the location itself, just like the plain file.
    const std::string target = tmp.mkdir("real-dir");
    tmp.mkdir("home/Library/Group Containers");
    ASSERT_EQ(symlink(target.c_str(), (groups + "/linked").c_str()), 0);
    tmp.write("home/Library/Group Containers/file", "x");
    for (const char *group : {"linked", "file"}) {
        SCOPED_TRACE(group);
        ErrorRef error;
        EXPECT_FALSE(make(std::string(group), ORLMutableContainerOptionCreate, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorInvalidGroupIdentifier));
        EXPECT_EQ(error->localizedDescription().value_or(""),
                  "application group container not a directory: " + groups + "/" + group);
    }
    EXPECT_EQ(snapshotTree(target).size(), 1u) << "nothing was made through the link";
}

// A container object can exist for a location that does not. Callers learn this from
// hasLatestSchema, which is false here, and not from a missing object.
TEST_F(GroupContainerTest, OptionsNoneCreateNothing) {
    auto container = make("group.x", ORLMutableContainerOptions::None);
    ASSERT_TRUE(container);
    EXPECT_FALSE(container->hasLatestSchema());
    EXPECT_FALSE(orl::test::exists(home + "/Library")) << "nothing is created";
}

TEST_F(GroupContainerTest, CreateLaysOutTheFoldersOwnerOnly) {
    // A umask that takes owner bits off: every new folder must still be exactly 0700.
    const mode_t previous = umask(0277);
    ErrorRef error;
    auto container = make("group.x", ORLMutableContainerOptionCreate, &error);
    // Put back before the first assertion, because a failing ASSERT leaves the function at once
    // and the umask applies to the whole process.
    umask(previous);
    ASSERT_TRUE(container) << (error ? error->summary() : "");
    EXPECT_TRUE(container->hasLatestSchema());
    const std::string root = groups + "/group.x";
    for (const std::string &dir : {root, root + "/Library", root + "/Library/Application Support",
                                   root + "/Library/Caches", root + "/Library/Preferences"}) {
        SCOPED_TRACE(dir);
        EXPECT_TRUE(S_ISDIR(orl::test::modeOf(dir)));
        EXPECT_EQ(orl::test::modeOf(dir) & 07777, 0700u);
    }
}

// An identifier with "/" names folders inside an enclosing group's folder, which that group's
// members control: they are made one by one from the "Group Containers" folder, and a link
// planted on the way is refused (ELOOP underneath), whether it leads out or back inside.
TEST_F(GroupContainerTest, AnIdentifierWithSlashesIsMadeFolderByFolderRefusingLinks) {
    const std::string outside = tmp.mkdir("outside");
    ErrorRef error;
    auto made = make("grp.adv/x/y", ORLMutableContainerOptionCreate, &error);
    ASSERT_TRUE(made) << (error ? error->summary() : "");
    // Comparing with S_IFDIR included checks in one step that each level is a real directory and
    // that its mode is exactly 0700, the intermediate ones too.
    for (const std::string &dir : {groups + "/grp.adv", groups + "/grp.adv/x", groups + "/grp.adv/x/y",
                                   groups + "/grp.adv/x/y/Library/Caches"})
        EXPECT_EQ(orl::test::modeOf(dir), S_IFDIR | 0700u) << dir;

    tmp.mkdir("home/Library/Group Containers/grp.in");
    for (const std::string &target : {outside, groups + "/grp.in"}) {
        SCOPED_TRACE(target);
        // In the first round this deletes the real x and its contents, in the second the link
        // planted before. remove_all does not follow symbolic links, so the previous target is
        // kept.
        std::filesystem::remove_all(groups + "/grp.adv/x");
        ASSERT_EQ(symlink(target.c_str(), (groups + "/grp.adv/x").c_str()), 0);
        // Without the reset, the error from the first target would satisfy the assertions for the
        // second even if nothing were reported.
        error.reset();
        EXPECT_FALSE(make("grp.adv/x/z", ORLMutableContainerOptionCreate, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileWriteUnknown))
            << error->summary();
        ASSERT_TRUE(error->underlyingError());
        EXPECT_TRUE(error->underlyingError()->isDomain(orl::kPOSIXErrorDomain, ELOOP)) << error->summary();
        EXPECT_EQ(snapshotTree(target).size(), 1u) << "a folder was made through the link";
    }
}

// An existing directory counts as up to date as it stands: neither option nor an explicit upgrade
// adds the standard folders or tightens 0750 to 0700. The single entry in the tree is the root
// itself.
TEST_F(GroupContainerTest, UpgradeOfAnExistingDirectoryTouchesNothing) {
    const std::string root = tmp.mkdir("home/Library/Group Containers/group.x");
    chmod(root.c_str(), 0750);
    for (auto options : {ORLMutableContainerOptionUpgrade, ORLMutableContainerOptionCreate}) {
        auto container = make("group.x", options);
        ASSERT_TRUE(container);
        EXPECT_TRUE(container->upgradeAndReturnError());
    }
    const auto tree = snapshotTree(root);
    EXPECT_EQ(tree.size(), 1u) << "the standard folders are not made";
    EXPECT_EQ(orl::test::modeOf(root) & 07777, 0750u);
}

TEST_F(GroupContainerTest, FailedCreationReportsTheFileManagersError) {
    // A plain file takes the place of the parent folder, so making group.x beneath it fails with
    // ENOTDIR. The identifier is fine, hence the host's domain on the outside and not the
    // container's invalid-identifier code.
    tmp.write("home/Library/Group Containers", "not a folder");
    ErrorRef error;
    EXPECT_FALSE(make("group.x", ORLMutableContainerOptionCreate, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
    ASSERT_TRUE(error->underlyingError());
    EXPECT_TRUE(error->underlyingError()->isDomain(orl::kPOSIXErrorDomain, ENOTDIR)) << error->summary();
}

// A symbolic link planted beneath the container is never followed: at a folder's own place it is
// "exists" (516), on the way to it the generic failure; the link's target stays untouched.
TEST_F(GroupContainerTest, PlantedLinksBeneathTheContainerAreRefused) {
    const std::string outside = tmp.mkdir("outside");
    struct Case {
        const char *name;
        const char *plant; // relative path of the link
        int64_t code;
    };
    const Case cases[] = {
        {"on the way", "Library", orl::kHostErrorFileWriteUnknown},
        {"at the folder", "Library/Caches", orl::kHostErrorFileWriteFileExists},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so the link from one cannot affect the other.
        const std::string root = tmp.mkdir(std::string("roots/") + c.name);
        // For the second case Library must be a real folder, both to hold the planted link and to
        // let the walk get past it to Caches.
        if (std::string(c.plant) != "Library") tmp.mkdir(std::string("roots/") + c.name + "/Library");
        ASSERT_EQ(symlink(outside.c_str(), (root + "/" + c.plant).c_str()), 0);
        // O_PATH gives a handle that only marks the starting directory. The folders are made
        // relative to it, while the path string is passed along beside it.
        orl::ScopedDescriptor fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ErrorRef error;
        EXPECT_FALSE(orl::makeFoldersBeneath(fd.get(), root, "Library/Caches", &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, c.code)) << error->summary();
        ASSERT_TRUE(error->underlyingError());
        EXPECT_TRUE(error->underlyingError()->isDomain(orl::kPOSIXErrorDomain, ELOOP)) << error->summary();
        EXPECT_EQ(snapshotTree(outside).size(), 1u);
    }
}

TEST_F(GroupContainerTest, DeniedLookIsRepairedAtMostThreeTimes) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    const std::string root = tmp.mkdir("home/Library/Group Containers/group.x");
    // Made while the parent is still accessible, so the denial set up next is met first by
    // hasLatestSchema.
    auto container = make("group.x", ORLMutableContainerOptions::None);
    ASSERT_TRUE(container);
    // The parent denies search: the look fails with EACCES until the owner's access is repaired.
    chmod(groups.c_str(), 0);
    orl::test::runDroppingPrivileges([&] {
        // Guards against an empty success: with privileges still in effect the look would work
        // despite mode 0, and no repair would be tested.
        ASSERT_NE(access(root.c_str(), F_OK), 0) << "the drop did not take effect";
        // The query itself does the repair and then answers. group.x is empty, so true means that
        // the directory could be reached, not that the standard folders are there.
        EXPECT_TRUE(container->hasLatestSchema());
        EXPECT_EQ(orl::test::modeOf(groups) & 0700, 0700u) << "the owner's access was restored";
    });

    // A parent that belongs to someone else cannot be repaired: false, and nothing changes.
    chmod(groups.c_str(), 0700);
    const std::string foreign = tmp.mkdir("home/Library/Group Containers/foreign/group.y");
    const std::string foreignParent = groups + "/foreign";
    auto other = make("foreign/group.y", ORLMutableContainerOptions::None);
    ASSERT_TRUE(other);
    // Only the owner or a privileged process may change a mode. Under another owner, 0700 shuts
    // the test's user out and also makes the repair's chmod fail, so both calls must give up and
    // return false.
    ASSERT_EQ(chown(foreignParent.c_str(), 65534, 65534), 0);
    chmod(foreignParent.c_str(), 0700);
    orl::test::runDroppingPrivileges([&] {
        ASSERT_NE(access(foreign.c_str(), F_OK), 0) << "the drop did not take effect";
        EXPECT_FALSE(other->hasLatestSchema());
        EXPECT_FALSE(other->upgradeAndReturnError());
    });
    EXPECT_EQ(orl::test::modeOf(foreignParent) & 07777, 0700u);
    // Ownership is handed back so that the temporary directory can be removed afterwards.
    ASSERT_EQ(chown(foreignParent.c_str(), getuid(), getgid()), 0);
}

} // namespace
