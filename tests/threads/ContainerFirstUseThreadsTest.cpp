// A read-only container makes its home directory's real path and its access-control list on first
// use: threads that ask at once for the first time all get the one value.
#include <orl/BundleRequirement.h>
#include <orl/ORLContainer.h>

#include "support/ContainerFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ContainerFirstUseThreads, ConcurrentFirstCallsAgree) {
    orl::test::TempDir tmp;
    std::string realHome = tmp.mkdir("home");
    std::string link = tmp.sub("home-link");
    ASSERT_EQ(symlink(realHome.c_str(), link.c_str()), 0);
    orl::SignerPublicKey key{};
    key.fill(3);
    const std::string id = "com.example.App";
    orl::test::writeContainer(
        realHome, id,
        orl::PlistValue(orl::test::containerMetadata(
            2, {orl::BundleRequirement::requirementForSigner(id, key)->data(),
                orl::BundleRequirement::requirementForSigner("com.example.Other", key)->data()})));

    for (int round = 0; round < 20; ++round) {
        ErrorRef error;
        auto c = ORLContainer::containerForAppSigningId(id, link, &error);
        ASSERT_TRUE(c) << error->summary();
        constexpr size_t kThreads = 8;
        std::vector<const std::string *> homes(kThreads);
        std::vector<ORLContainerACLRef> acls(kThreads);
        std::atomic<size_t> ready{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                // Odd threads ask for the list first, even ones for the home.
                if (i % 2) acls[i] = c->requirementACL();
                homes[i] = c->homeDirPath() ? &*c->homeDirPath() : nullptr;
                if (!(i % 2)) acls[i] = c->requirementACL();
            });
        }
        for (auto &t : threads)
            t.join();
        for (size_t i = 0; i < kThreads; ++i) {
            ASSERT_TRUE(homes[i]);
            EXPECT_EQ(*homes[i], realHome);
            EXPECT_EQ(homes[i], homes[0]); // one value, not one per thread
            ASSERT_TRUE(acls[i]);
            EXPECT_EQ(acls[i], acls[0]);
            EXPECT_EQ(acls[i]->count(), 2u);
        }
    }
}

} // namespace
