// Two unshare-preference runs on one container at once, from two container objects in two
// threads: one moves the home copy in, the other would find the trigger and recover. Serialized by
// the container's lock, the moved-in preference file is never removed.
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerFileManager.h>

#include "support/MutableContainerFixture.h"
#include "support/TestMutableContainer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

namespace {

class UnshareRace : public orl::test::MutableContainerFixture {};

} // namespace

TEST_F(UnshareRace, TwoRunsAtOnceNeverLoseThePreferenceFile) {
    const std::string plain = "Library/Preferences/com.example.app.plist";
    auto other = orl::test::TestMutableContainer::make(home, containerPath);
    auto otherFm = std::make_shared<ORLContainerFileManager>(other);
    auto action = ORLContainerAction::actionUnsharePreferenceDomain("com.example.app");
    int lost = 0;
    for (int round = 0; round < 200; ++round) {
        std::filesystem::remove(containerPath + "/.com.example.app.unshared");
        std::filesystem::remove_all(data + "/Library");
        const std::string content = "round " + std::to_string(round);
        tmp.write("home/" + plain, content);
        std::latch start(2);
        bool ok[2] = {false, false};
        std::thread a([&] {
            start.arrive_and_wait();
            ok[0] = action->performWithContainer(*container, *fm, nullptr);
        });
        std::thread b([&] {
            start.arrive_and_wait();
            ok[1] = action->performWithContainer(*other, *otherFm, nullptr);
        });
        a.join();
        b.join();
        EXPECT_TRUE(ok[0] && ok[1]) << "round " << round;
        const std::string copy = data + "/" + plain;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(copy)) ||
            orl::test::readFile(copy) != content)
            ++lost;
    }
    EXPECT_EQ(lost, 0) << "rounds that lost the preference file";
}
