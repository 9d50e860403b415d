// The fixtures other suites rely on: the unprivileged child and the fault-injecting manager.
#include "support/FaultInjectingFileManager.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Op = orl::test::FaultInjectingFileManager::Operation;
using orl::test::TempDir;

TEST(Unprivileged, ChildReallyMeetsPermissionChecks) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    TempDir t;
    const std::string file = t.write("locked", "x");
    // Mode 0 denies even the owner, so just a process holding root's override could still open the
    // file; EACCES below therefore shows that the child has given it up.
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    EXPECT_TRUE(orl::test::runDroppingPrivileges([&] {
        errno = 0;
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EACCES);
        if (fd >= 0) close(fd);
    }));
}

void failInChild() {
    orl::test::runDroppingPrivileges([] { ADD_FAILURE() << "reported from the child"; });
}

TEST(Unprivileged, ChildFailuresReachTheParent) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    // Passes only if the statement yields exactly one non-fatal failure in this process with this
    // text, so a failure that stayed in the child's memory would not count.
    EXPECT_NONFATAL_FAILURE(failInChild(), "reported from the child");
}

TEST(FaultInjectingFileManager, FailsTheNthCallWithTheMappedError) {
    TempDir t;
    t.write("src", "x");
    orl::test::FaultInjectingFileManager fm;
    // Of three copies only the second fails, which gives the three calls and the one injected
    // failure counted below.
    fm.failNthCall(Op::Copy, 2, ENOSPC);
    EXPECT_TRUE(fm.copyItem(t.sub("src"), t.sub("one")));
    ErrorRef error;
    EXPECT_FALSE(fm.copyItem(orl::URL::fileURLWithPath(t.sub("src")), orl::URL::fileURLWithPath(t.sub("two")),
                             &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
    EXPECT_EQ(error->code(), 640);
    // The injected errno shows twice: mapped to a host code on the outer error and unchanged on
    // the underlying one.
    ASSERT_TRUE(error->underlyingError());
    EXPECT_EQ(error->underlyingError()->code(), ENOSPC);
    struct stat st;
    // A failed copy leaves nothing at its destination.
    EXPECT_NE(lstat(t.sub("two").c_str(), &st), 0);
    EXPECT_TRUE(fm.copyItem(t.sub("src"), t.sub("three")));
    EXPECT_EQ(fm.callCount(Op::Copy), 3u);
    EXPECT_EQ(fm.injectedFailureCount(Op::Copy), 1u);

    fm.failEveryCall(Op::ContentsOfFile, ENOENT);
    for (int i = 0; i < 2; ++i) {
        // The fault stays in force for both passes; the reset keeps the first pass's error from
        // satisfying the second.
        error.reset();
        EXPECT_FALSE(fm.contentsOfFile(t.sub("src"), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 260);
    }
    fm.failEveryCall(Op::Remove, EACCES);
    EXPECT_FALSE(fm.removeItem(t.sub("one"), &error));
    EXPECT_EQ(error->code(), 513);
    // The refused removal leaves the file in place, so removing it after clearFaults can succeed.
    EXPECT_EQ(lstat(t.sub("one").c_str(), &st), 0);
    fm.clearFaults();
    EXPECT_TRUE(fm.contentsOfFile(t.sub("src")));
    EXPECT_TRUE(fm.removeItem(t.sub("one")));
}

} // namespace
