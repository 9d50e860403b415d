/*
 * Checks who may hold a container's lock at the same time, how long others wait and when the lock
 * is free again. Within a thread holds nest, and the lock goes only with the last of them; another
 * thread or process has to wait, up to a limit that ends in ETIMEDOUT. The tests use a second
 * thread for the first case and a forked child for the second.
 */
#include "fs/ContainerLock.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using orl::ContainerLock;
using namespace std::chrono_literals;

class ContainerLockTest : public ::testing::Test {
  protected:
    // The limit is set on the class and not on one lock. TearDown runs even when an assertion ends
    // the test early, so a shortened limit does not reach the next test.
    void TearDown() override { ContainerLock::setWaitLimit(30s); }
    orl::test::TempDir tmp;
    std::string container = tmp.mkdir("Containers/com.example.App");
};

TEST_F(ContainerLockTest, ReentrantInItsThreadOtherThreadsWaitForTheLastRelease) {
    auto outer = ContainerLock::acquire(container, false);
    ASSERT_TRUE(outer);
    // The same directory by another path is the same lock.
    auto inner = ContainerLock::acquire(tmp.path() + "/Containers/./com.example.App/", false);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(ContainerLock::heldByThisThread(container));
    std::atomic<bool> taken{false};
    std::thread other([&] {
        auto lock = ContainerLock::acquire(container, false);
        taken = lock != nullptr;
    });
    inner.reset();
    // Gives the other thread time to take the lock, should releasing the inner hold have freed it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken) << "the outer hold still stands";
    // Has to come before the join, since the thread is waiting for this hold.
    outer.reset();
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(ContainerLock::heldByThisThread(container));
}

TEST_F(ContainerLockTest, AnotherProcessMakesItWaitBoundedThenItGetsTheLock) {
    // The pipe tells the parent that the child has the lock before the parent tries; without it
    // the parent could get there first.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = ContainerLock::acquire(container, false);
        char c = lock ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ContainerLock::setWaitLimit(200ms);
    ErrorRef error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ContainerLock::acquire(container, false, &error));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, ETIMEDOUT));
    EXPECT_EQ(error->localizedDescription(),
              "timed out after 200 ms waiting for another process to finish writing the container \"" +
                  container + "\"");
    EXPECT_FALSE(ContainerLock::tryAcquire(container));
    kill(child, SIGKILL);
    // Waits until the child is gone, so that its hold has ended before the last acquire.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // A holder that dies lets go.
    EXPECT_TRUE(ContainerLock::acquire(container, false, &error)) << error->summary();
}

TEST_F(ContainerLockTest, AMissingDirectoryIsMadeOnlyWhenAsked) {
    const std::string missing = tmp.sub("home/Library/Containers/com.example.New");
    ErrorRef error;
    EXPECT_FALSE(ContainerLock::acquire(missing, false, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, ENOENT));
    ASSERT_TRUE(ContainerLock::acquire(missing, true, &error)) << error->summary();
    struct stat st {};
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

} // namespace
