// The registry of shared writable containers under concurrent requests: one object and one
// callable at a time per key, registered keys ignoring later requests' home and options,
// callables that ask for other keys, many threads over many keys, and releases racing on one key.
#include <orl/HomeDirectoryOverride.h>
#include <orl/ORLMutableContainer.h>

#include "mutable/ORLMutableContainerSynchronization.h"
#include "support/FakeCodeIdentity.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Checks the registry through synchronizedContainerForCodeIdentity, whose callable has finished by
// the time the call returns, so the tests read captured results straight afterwards. The fixture
// points the home directory override at a temporary folder for the length of each test. Inside
// callables the tests look at an entry's user count, and at the end they expect an empty registry,
// meaning that entries go away with their last user.
class RegistryThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.mkdir("home");
        ASSERT_TRUE(orl::setHomeDirectoryOverride(home));
    }
    // The override outlives the fixture object, so it is cleared here to keep it from reaching
    // later tests.
    void TearDown() override { orl::setHomeDirectoryOverride(std::nullopt); }

    static CodeIdentityRef app(const std::string &signingId) {
        return orl::test::FakeCodeIdentity::make(signingId, true);
    }

    // Waits (bounded) until the entry of `key` counts `n` users.
    static bool waitForCount(const std::string &key, uint64_t n) {
        // 5000 tries with at least 1 ms between them give up after roughly five seconds, so a
        // request that never arrives fails the test instead of hanging it.
        for (int i = 0; i < 5000; ++i) {
            if (orl::registry::refCount(key) == n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    orl::test::TempDir tmp;
    std::string home;
};

// While the first callable runs, a second request for the key, with a home and options that
// could not produce a container on their own, gets the registered object, after the first
// callable has returned.
TEST_F(RegistryThreads, ConcurrentRequestsShareOneObjectOneCallableAtATime) {
    const auto owner = app("com.example.App");
    ORLMutableContainer *firstObject = nullptr;
    ORLMutableContainer *secondObject = nullptr;
    std::atomic<bool> firstRunning{false};
    // Plain variables are enough here: the second thread writes them, and they are read only after
    // it is joined.
    bool overlapped = false;
    ErrorRef secondError;
    std::thread second;
    ORLMutableContainer::synchronizedContainerForCodeIdentity(
        owner, home, ORLMutableContainerOptionFake, [&](const ErrorRef &, const ORLMutableContainerRef &c) {
            ASSERT_TRUE(c);
            firstRunning = true;
            firstObject = c.get();
            // Started from inside the first callable, so the key is already registered when the
            // second request comes in.
            second = std::thread([&] {
                ORLMutableContainer::synchronizedContainerForCodeIdentity(
                    owner, tmp.sub("no-such-home"), ORLMutableContainerOptions::None,
                    [&](const ErrorRef &error, const ORLMutableContainerRef &other) {
                        overlapped = firstRunning.load();
                        secondError = error;
                        secondObject = other.get();
                    });
            });
            // Two users: the request whose callable is running and the one waiting for its turn.
            // An EXPECT lets the callable go on to clear `firstRunning`.
            EXPECT_TRUE(waitForCount("com.example.App", 2)) << "the second request never joined";
            // Gives a second callable that wrongly doesn't wait the time to run and see
            // `firstRunning` still true.
            std::this_thread::sleep_for(5ms);
            firstRunning = false;
        });
    // The thread was never started if the ASSERT in the callable failed, since that returns from
    // the lambda only.
    if (second.joinable()) second.join();
    EXPECT_FALSE(secondError);
    // The raw pointers are only compared, never followed, because nothing here keeps the container
    // alive.
    EXPECT_EQ(secondObject, firstObject);
    EXPECT_FALSE(overlapped) << "the callables overlapped";
    EXPECT_EQ(orl::registry::size(), 0u);
}

TEST_F(RegistryThreads, CallableMayAskForAnotherKey) {
    ORLMutableContainerRef inner;
    ORLMutableContainer::synchronizedContainerForCodeIdentity(
        app("com.example.A"), home, ORLMutableContainerOptionFake,
        [&](const ErrorRef &, const ORLMutableContainerRef &a) {
            ASSERT_TRUE(a);
            ORLMutableContainer::synchronizedContainerForCodeIdentity(
                app("com.example.B"), home, ORLMutableContainerOptionFake,
                [&](const ErrorRef &error, const ORLMutableContainerRef &b) {
                    EXPECT_FALSE(error);
                    inner = b;
                    // The outer request still counts as the one user of its key while the nested
                    // one runs.
                    EXPECT_EQ(orl::registry::refCount("com.example.A"), 1u);
                });
        });
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->containerPath(), home + "/Library/Containers/com.example.B");
    // `inner` still holds its container here, so the registry counts running requests, not
    // references to the object.
    EXPECT_EQ(orl::registry::size(), 0u);
}

TEST_F(RegistryThreads, ManyThreadsOverManyKeys) {
    constexpr int kThreads = 8, kKeys = 16, kRequests = 300;
    std::vector<CodeIdentityRef> owners;
    for (int k = 0; k < kKeys; ++k)
        owners.push_back(app("com.example.App" + std::to_string(k)));
    std::vector<std::atomic<int>> running(kKeys);
    std::atomic<int> overlaps{0}, errors{0}, served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread's number gives each thread its own sequence of keys and
            // pauses, the same on every run.
            std::mt19937 random(t);
            for (int i = 0; i < kRequests; ++i) {
                const int k = static_cast<int>(random() % kKeys);
                const auto pause = std::chrono::microseconds(random() % 50);
                ORLMutableContainer::synchronizedContainerForCodeIdentity(
                    owners[k], home, ORLMutableContainerOptionFake,
                    [&](const ErrorRef &error, const ORLMutableContainerRef &container) {
                        // A bad result returns before `served` is raised, so it shows up in both
                        // totals.
                        if (error || !container || container->ownerCode() != owners[k]) {
                            ++errors;
                            return;
                        }
                        // fetch_add returns the earlier value: anything but 0 means another
                        // callable for the same key is still inside.
                        if (running[k].fetch_add(1) != 0) ++overlaps;
                        std::this_thread::sleep_for(pause);
                        running[k].fetch_sub(1);
                        ++served;
                    });
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    // 8 threads with 300 requests each make 2400, so a callable that was skipped or run twice
    // would alter the total.
    EXPECT_EQ(served.load(), kThreads * kRequests);
    EXPECT_EQ(orl::registry::size(), 0u);
}

// Requests for one key from many threads, as fast as they come, so that releases that count
// down outside the registry's turn race with lookups and with last-use releases. Pinned (one use
// kept throughout), the entry is never dropped: every callable gets the pinned object and the
// count ends at exactly the pin. Unpinned, the entry is dropped and made again all the time: the
// callables of the key still never overlap (a wrongly dropped entry would hand a second object,
// with a queue of its own, to a request while the first is in use), and the registry ends empty.
TEST_F(RegistryThreads, RacingReleasesNeverDropAnEntryInUse) {
    const auto owner = app("com.example.Busy");
    constexpr int kThreads = 8, kRequests = 4000;
    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "pinned" : "unpinned");
        ORLMutableContainer *pinnedObject = nullptr;
        if (pinned) {
            ORLMutableContainer::synchronizedContainerForCodeIdentity(
                owner, home, ORLMutableContainerOptionFake,
                [&](const ErrorRef &, const ORLMutableContainerRef &c) {
                    ASSERT_TRUE(c);
                    pinnedObject = c.get();
                    EXPECT_TRUE(orl::registry::retainUse("com.example.Busy"));
                });
            ASSERT_TRUE(pinnedObject);
        }
        std::atomic<int> running{0}, overlaps{0}, wrongObject{0}, errors{0}, served{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kRequests; ++i) {
                    ORLMutableContainer::synchronizedContainerForCodeIdentity(
                        owner, home, ORLMutableContainerOptionFake,
                        [&](const ErrorRef &error, const ORLMutableContainerRef &container) {
                            if (error || !container) {
                                ++errors;
                                return;
                            }
                            if (running.fetch_add(1) != 0) ++overlaps;
                            if (pinned && container.get() != pinnedObject) ++wrongObject;
                            if (i % 64 == 0) std::this_thread::yield(); // let others queue up behind
                            running.fetch_sub(1);
                            ++served;
                        });
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        EXPECT_EQ(errors.load(), 0);
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(wrongObject.load(), 0);
        EXPECT_EQ(served.load(), kThreads * kRequests);
        if (pinned) {
            EXPECT_EQ(orl::registry::refCount("com.example.Busy"), 1u) << "a release was lost or doubled";
            orl::registry::releaseUse("com.example.Busy");
        }
        EXPECT_EQ(orl::registry::size(), 0u);
    }
}

} // namespace
