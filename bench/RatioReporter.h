// The side-by-side table of `make bench`, and a console reporter that remembers what each
// benchmark measured.
//
// How a benchmark joins the table: a program in bench/ (every bench/*.cpp is built into one, and
// scripts/run-benchmarks runs every program it finds there, so no list names them) measures the
// library and its floor, then calls addRow() once per row. addRow appends one line
// "row<TAB>library<TAB>floor<TAB>ratio<TAB>aim" to the file that $ORL_BENCH_TABLE names, and
// run-benchmarks prints the lines of all programs as one table at the end; a program run by hand
// (no $ORL_BENCH_TABLE) prints its rows on stdout. The aim column says "met" or "MISSED".
#pragma once

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace orl::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.error_occurred) continue;
            seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / unitsPerSecond(run.time_unit);
            seconds[run.run_name.function_name] = seconds[run.benchmark_name()];
            for (const auto &[name, counter] : run.counters) {
                counters[run.run_name.function_name][name] = counter.value;
                if (!run.run_name.args.empty())
                    counters[run.run_name.function_name + "/" + run.run_name.args][name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Real seconds per iteration, by full benchmark name and by function name ("BM_Save").
    std::map<std::string, double> seconds;
    // The counters of each benchmark (as reported: rates already divided by the time), by
    // function name, and for a benchmark with arguments also by function name, "/" and its
    // arguments ("BM_Create/1000").
    std::map<std::string, std::map<std::string, double>> counters;

    // The seconds of a benchmark by function name, or absent when it did not run or failed.
    std::optional<double> secondsOf(const std::string &function) const {
        auto it = seconds.find(function);
        if (it == seconds.end()) return std::nullopt;
        return it->second;
    }

  private:
    static double unitsPerSecond(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kNanosecond:
            return 1e9;
        case benchmark::kMicrosecond:
            return 1e6;
        case benchmark::kMillisecond:
            return 1e3;
        default:
            return 1;
        }
    }
};

// What a row aims at: the library's time over the floor's at most `maxRatio`, the library's rate
// (operations per second) at least `minRate`, the library's time at most `maxSeconds`. Unset
// parts are not checked.
struct Aim {
    std::optional<double> maxRatio;
    std::optional<double> minRate;
    std::optional<double> maxSeconds;
};

inline std::string formatSeconds(double s) {
    char text[64];
    if (s < 1e-6)
        std::snprintf(text, sizeof text, "%.0f ns", s * 1e9);
    else if (s < 1e-3)
        std::snprintf(text, sizeof text, "%.2f us", s * 1e6);
    else if (s < 1)
        std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

inline std::string formatRate(double perSecond) {
    char text[64];
    if (perSecond >= 1e6)
        std::snprintf(text, sizeof text, "%.2fM/s", perSecond / 1e6);
    else if (perSecond >= 1e3)
        std::snprintf(text, sizeof text, "%.1fk/s", perSecond / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f/s", perSecond);
    return text;
}

// Adds a row: the library's and the floor's seconds per operation (a floor of 0 or less: the row
// has no floor). With a rate aim the library's column also shows its rate.
inline void addRow(const std::string &row, double librarySeconds, double floorSeconds, const Aim &aim) {
    const bool hasFloor = floorSeconds > 0;
    const double ratio = hasFloor ? librarySeconds / floorSeconds : NAN;
    bool met = librarySeconds > 0;
    std::string aimText;
    auto addAim = [&](const std::string &part, bool ok) {
        aimText += (aimText.empty() ? "" : ", ") + part;
        met = met && ok;
    };
    char part[64];
    if (aim.maxSeconds) addAim("<= " + formatSeconds(*aim.maxSeconds), librarySeconds <= *aim.maxSeconds);
    if (aim.maxRatio) {
        std::snprintf(part, sizeof part, "<= %gx", *aim.maxRatio);
        addAim(part, hasFloor && ratio <= *aim.maxRatio);
    }
    if (aim.minRate) addAim(">= " + formatRate(*aim.minRate), 1 / librarySeconds >= *aim.minRate);
    if (aimText.empty())
        aimText = "-";
    else
        aimText += met ? " (met)" : " (MISSED)";

    std::string library = formatSeconds(librarySeconds);
    if (aim.minRate) library += " (" + formatRate(1 / librarySeconds) + ")";
    std::string ratioText = "-";
    if (hasFloor) {
        std::snprintf(part, sizeof part, "%.2fx", ratio);
        ratioText = part;
    }
    const std::string line = row + "\t" + library + "\t" + (hasFloor ? formatSeconds(floorSeconds) : "-") +
                             "\t" + ratioText + "\t" + aimText + "\n";
    const char *table = std::getenv("ORL_BENCH_TABLE");
    std::FILE *out = table && *table ? std::fopen(table, "a") : nullptr;
    std::fputs(line.c_str(), out ? out : stdout);
    if (out) std::fclose(out);
}

inline std::string formatBytes(double bytes) {
    char text[64];
    if (bytes >= 1024.0 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    else if (bytes >= 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

// Adds a row that compares sizes (a peak memory rise, say) rather than times: the library's bytes,
// the floor's, their ratio and the aim `maxRatio` (unchecked when 0 or less).
inline void addSizeRow(const std::string &row, double libraryBytes, double floorBytes, double maxRatio) {
    const bool hasFloor = floorBytes > 0;
    const double ratio = hasFloor ? libraryBytes / floorBytes : NAN;
    char part[64];
    std::string aimText = "-";
    if (maxRatio > 0) {
        std::snprintf(part, sizeof part, "<= %.1fx", maxRatio);
        aimText = std::string(part) + (hasFloor && ratio <= maxRatio ? " (met)" : " (MISSED)");
    }
    std::string ratioText = "-";
    if (hasFloor) {
        std::snprintf(part, sizeof part, "%.2fx", ratio);
        ratioText = part;
    }
    const std::string line = row + "\t" + formatBytes(libraryBytes) + "\t" +
                             (hasFloor ? formatBytes(floorBytes) : "-") + "\t" + ratioText + "\t" + aimText +
                             "\n";
    const char *table = std::getenv("ORL_BENCH_TABLE");
    std::FILE *out = table && *table ? std::fopen(table, "a") : nullptr;
    std::fputs(line.c_str(), out ? out : stdout);
    if (out) std::fclose(out);
}

// Adds a size row whose aim is a bound on the library's bytes (`maxBytes`), not a ratio: for a
// rise that the floor does not have at all (its ratio says little).
inline void addSizeRowWithin(const std::string &row, double libraryBytes, double floorBytes,
                             double maxBytes) {
    const bool hasFloor = floorBytes > 0;
    char part[64];
    std::string ratioText = "-";
    if (hasFloor) {
        std::snprintf(part, sizeof part, "%.2fx", libraryBytes / floorBytes);
        ratioText = part;
    }
    const std::string aimText =
        "<= " + formatBytes(maxBytes) + (libraryBytes <= maxBytes ? " (met)" : " (MISSED)");
    const std::string line = row + "\t" + formatBytes(libraryBytes) + "\t" + formatBytes(floorBytes) + "\t" +
                             ratioText + "\t" + aimText + "\n";
    const char *table = std::getenv("ORL_BENCH_TABLE");
    std::FILE *out = table && *table ? std::fopen(table, "a") : nullptr;
    std::fputs(line.c_str(), out ? out : stdout);
    if (out) std::fclose(out);
}

} // namespace orl::bench
