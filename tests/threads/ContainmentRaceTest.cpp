// The writers inside a container against an application that swaps a folder of its Data
// directory (or of the archive) for a link to the real home while they run: nothing outside the
// container may change, and nothing from outside may be copied in. Each scenario runs for a
// bounded time here; tests/stress_containment.cpp runs them for up to 100,000 rounds.
#include "support/ContainmentRaces.h"

#include <gtest/gtest.h>

namespace {

class ContainmentRace : public ::testing::TestWithParam<std::string> {};

TEST_P(ContainmentRace, NothingOutsideTheContainerChanges) {
    auto figures = orl::test::runRaceScenario(GetParam(), 20000, 0.5);
    EXPECT_GT(figures.rounds, 0u);
    EXPECT_GT(figures.swaps, 0u) << "the attacking thread never swapped";
    EXPECT_EQ(figures.escapes, 0u) << figures.firstEscape << " (after " << figures.rounds << " rounds)";
}

// The harness itself: an unconfined removal through the same swapped folder is caught.
TEST(ContainmentRaceHarness, SeesTheEscapeOfAnUnconfinedWriter) {
    auto figures = orl::test::runRaceScenario("control-unconfined-remove", 20000, 0.5);
    EXPECT_GT(figures.escapes, 0u) << figures.rounds << " rounds, " << figures.swaps << " swaps";
    EXPECT_NE(figures.firstEscape.find("Documents/victim"), std::string::npos) << figures.firstEscape;
}

INSTANTIATE_TEST_SUITE_P(Writers, ContainmentRace, ::testing::ValuesIn(orl::test::raceScenarios()),
                         [](const auto &info) {
                             std::string name = info.param;
                             for (auto &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

} // namespace
