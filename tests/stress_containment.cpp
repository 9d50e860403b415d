// Runs every containment race scenario (tests/support/ContainmentRaces.h) for up to ROUNDS rounds
// (default 100,000) or SECONDS seconds each (default 60), and prints rounds, swaps and escapes per
// scenario. Exit status 1 when any scenario escaped.
// Usage: stress_containment [ROUNDS [SECONDS [SCENARIO...]]]
#include "support/ContainmentRaces.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    const uint64_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 60.0;
    std::vector<std::string> scenarios(argv + (argc > 3 ? 3 : argc), argv + argc);
    if (scenarios.empty()) scenarios = orl::test::raceScenarios();
    int status = 0;
    std::printf("%-30s %10s %12s %8s\n", "scenario", "rounds", "swaps", "escapes");
    for (const auto &name : scenarios) {
        auto figures = orl::test::runRaceScenario(name, rounds, seconds);
        std::printf("%-30s %10llu %12llu %8llu %s\n", name.c_str(),
                    static_cast<unsigned long long>(figures.rounds),
                    static_cast<unsigned long long>(figures.swaps),
                    static_cast<unsigned long long>(figures.escapes), figures.firstEscape.c_str());
        std::fflush(stdout);
        if (figures.escapes) status = 1;
    }
    return status;
}
