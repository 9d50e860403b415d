// A console reporter that also remembers each benchmark's real time per iteration, so that a
// side-by-side program can print the ratio of two of them at the end.
#pragma once

#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <vector>

namespace orl::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs)
            if (!run.error_occurred) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per iteration, by benchmark name (the reporter's time unit is milliseconds).
    std::map<std::string, double> seconds;
};

} // namespace orl::bench
