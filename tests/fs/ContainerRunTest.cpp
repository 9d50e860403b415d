// The run of an operation over a writable container: what it lends to the container file manager,
// how runs of one container join, the folders its moves keep, and the lock each run takes.
#include <orl/HostFileManager.h>
#include <orl/ORLContainerFileManager.h>

#include "fs/ContainerRun.h"
#include "support/MutableContainerFixture.h"
#include "support/TestMutableContainer.h"
#include "support/TreeSnapshot.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ContainerRunTest : public orl::test::MutableContainerFixture {};

// Only a container file manager bound to the run's very container works from the run's
// descriptors; the helpers resolve paths inside the container themselves for any other.
TEST_F(ContainerRunTest, LendsItsDescriptorsOnlyToTheBoundContainerFileManager) {
    auto sameFolder = orl::test::TestMutableContainer::make(home, containerPath);
    ORLContainerFileManager boundToOther(sameFolder);
    ORLContainerFileManager unbound;
    HostFileManager host;
    struct Case {
        const char *name;
        HostFileManager &fileManager;
        bool confines;
    };
    for (const Case &c : {Case{"bound", *fm, true}, Case{"bound to another object", boundToOther, false},
                          Case{"unbound", unbound, false}, Case{"host", host, false}}) {
        orl::ContainerRun run(*container, c.fileManager);
        EXPECT_EQ(run.fileManagerConfines(), c.confines) << c.name;
    }
    // A loan ends with its run: the next run lends again.
    orl::ContainerRun again(*container, *fm);
    EXPECT_TRUE(again.fileManagerConfines());
}

// Runs of one container that nest share the outermost run's descriptor of the container
// directory, whatever file manager each works through; a failed open is not kept.
TEST_F(ContainerRunTest, NestedRunsShareOneContainerDirectoryAndAFailedOpenIsNotKept) {
    const std::string moved = containerPath + ".aside";
    ASSERT_EQ(rename(containerPath.c_str(), moved.c_str()), 0);
    orl::ContainerRun outer(*container, *fm);
    EXPECT_LT(outer.containerDirectory(), 0);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(rename(moved.c_str(), containerPath.c_str()), 0);
    const int fd = outer.containerDirectory();
    ASSERT_GE(fd, 0) << "the failure was not kept";
    struct stat held {
    }, onDisk{};
    ASSERT_EQ(fstat(fd, &held), 0);
    ASSERT_EQ(stat(containerPath.c_str(), &onDisk), 0);
    EXPECT_EQ(held.st_ino, onDisk.st_ino);
    {
        ORLContainerFileManager second(container);
        orl::ContainerRun inner(*container, second);
        EXPECT_TRUE(inner.fileManagerConfines()) << "a nested run lends to its own file manager";
        EXPECT_EQ(inner.containerDirectory(), fd);
        orl::ContainerRun innermost(*container, *fm);
        EXPECT_TRUE(innermost.fileManagerConfines()) << "the enclosing loan to the same file manager holds";
        EXPECT_EQ(innermost.containerDirectory(), fd);
    }
    EXPECT_EQ(outer.containerDirectory(), fd) << "the inner runs closed nothing of the outer one";
    EXPECT_TRUE(outer.fileManagerConfines());
}

// A kept folder comes from the same confined walk: a link out is refused, one inside followed.
// The descriptor then names that folder whatever happens to its path, until an operation other
// than the kept move (through the file manager the run lent its descriptors to) forgets it.
TEST_F(ContainerRunTest, KeptFoldersAreFoundBeneathTheContainerAndNameTheFolderItself) {
    orl::ContainerRun run(*container, *fm);
    const std::string outside = tmp.mkdir("outside");
    const auto before = orl::test::snapshotTree(outside);
    ASSERT_EQ(symlink(outside.c_str(), (data + "/planted").c_str()), 0);
    const std::string real = tmp.mkdir("home/Library/Containers/com.example.App/Data/real");
    ASSERT_EQ(symlink("real", (data + "/inner").c_str()), 0);
    tmp.write("home/Library/Containers/com.example.App/Data/file", "data");
    struct Refused {
        std::string path;
        int code;
    };
    for (const auto &c : {Refused{data + "/planted", EXDEV}, Refused{data + "/planted/sub", EXDEV},
                          Refused{data + "/file", ENOTDIR}, Refused{data + "/missing", ENOENT}}) {
        ErrorRef error;
        EXPECT_LT(run.keepFolder(c.path, &error), 0) << c.path;
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(error->code(), c.code) << c.path << ": " << error->summary();
        EXPECT_LT(run.keptFolder(c.path), 0) << "a failure is not kept: " << c.path;
    }
    const int inner = run.keepFolder(data + "/inner");
    ASSERT_GE(inner, 0);
    EXPECT_EQ(run.keptFolder(data + "/inner"), inner);
    const int from = run.keepFolder(data);
    ASSERT_GE(from, 0);
    struct stat held {
    }, found{};
    ASSERT_EQ(fstat(inner, &held), 0);
    ASSERT_EQ(stat(real.c_str(), &found), 0);
    EXPECT_EQ(held.st_ino, found.st_ino) << "the link inside was followed";

    // The real folder moves aside and a link out takes its place: the kept move through the
    // descriptor handed out still lands in it, and the path that now names a link out no longer
    // gives the kept folder.
    ASSERT_EQ(::unlink((data + "/inner").c_str()), 0);
    ASSERT_EQ(::rename(real.c_str(), (data + "/aside").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (data + "/inner").c_str()), 0);
    const std::string name = "file", fromPath = data + "/file", toPath = data + "/inner/file";
    ErrorRef error;
    ASSERT_TRUE(run.moveKeepingFolders({from, name, fromPath}, {inner, name, toPath}, &error))
        << error->summary();
    EXPECT_EQ(orl::test::readFile(data + "/aside/file"), "data");
    EXPECT_EQ(orl::test::snapshotTree(outside), before);
    EXPECT_EQ(run.keptFolder(data), from) << "the kept move keeps the folders";
    EXPECT_LT(run.keptFolder(data + "/inner"), 0) << "the path names a link out now";
    // Any other operation forgets the kept folders.
    EXPECT_TRUE(fm->attributesOfItem(data + "/aside"));
    EXPECT_LT(run.keptFolder(data), 0);
}

// Whether another open file of `path` can take the flock now (as another process would).
bool othersCanLock(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return taken;
}

// The container object keeps the container directory open from one run to the next, and each
// run locks it there: the lock still ends with the run, a directory that the path no longer names
// is not the one locked, and a forked child never shares its parent's lock.
TEST_F(ContainerRunTest, EachRunLocksTheDirectoryThePathNamesNowOnTheDescriptorKeptBetweenRuns) {
    using namespace std::chrono_literals;
    orl::ContainerLock::setWaitLimit(100ms);
    {
        orl::ContainerRun run(*container, *fm);
        ASSERT_TRUE(run.holdsLock());
        EXPECT_FALSE(othersCanLock(containerPath));
    }
    EXPECT_TRUE(othersCanLock(containerPath)) << "the lock ended with the run";

    // A forked child that runs while its parent's run holds the lock waits for it, and gives up.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        orl::ContainerRun run(*container, *fm);
        _exit(run.holdsLock() ? 1 : 0);
    }
    {
        orl::ContainerRun run(*container, *fm);
        ASSERT_TRUE(run.holdsLock());
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took the lock as well";
    }
    close(go[0]);
    close(go[1]);

    // The directory is replaced: the next run locks the new one (which another holder has now).
    ASSERT_EQ(rename(containerPath.c_str(), (containerPath + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(containerPath.c_str(), 0700), 0);
    const int other = open(containerPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    {
        orl::ContainerRun run(*container, *fm);
        EXPECT_FALSE(run.holdsLock()) << "the directory set aside was locked instead";
    }
    close(other);
    orl::ContainerRun run(*container, *fm);
    EXPECT_TRUE(run.holdsLock());
    struct stat held {
    }, now{};
    ASSERT_EQ(fstat(run.containerDirectory(), &held), 0);
    ASSERT_EQ(stat(containerPath.c_str(), &now), 0);
    EXPECT_EQ(held.st_ino, now.st_ino);
    orl::ContainerLock::setWaitLimit(30s);
}

} // namespace
