// A main() for our benchmark programs: runs them as usual, then prints how each compares with
// the yardstick named in the goals table, and whether the goal is met.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Goal {
  std::string measured;   // benchmark name (as reported, without repetition suffixes)
  std::string yardstick;  // benchmark it is compared with
  double at_least;        // measured / yardstick, in MiB/s
};

// Throughput of `bytes` per iteration, as the "MiB/s" counter that the goals compare.
inline void ReportThroughput(benchmark::State& state, std::int64_t bytes) {
  const double total = static_cast<double>(state.iterations() * bytes);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MiB/s"] = benchmark::Counter(total / (1 << 20), benchmark::Counter::kIsRate);
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto found = run.counters.find("MiB/s");
      if (found == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      const auto slash = name.find("/iterations");
      if (slash != std::string::npos) name.erase(slash);
      best[name] = std::max(best[name], static_cast<double>(found->second));
    }
  }
  std::map<std::string, double> best;  // best MiB/s of each benchmark's runs
};

inline int RunWithGoals(int argc, char** argv, const std::vector<Goal>& goals) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool met = true;
  for (const Goal& goal : goals) {
    if (!reporter.best.count(goal.measured) || !reporter.best.count(goal.yardstick)) continue;
    const double ratio = reporter.best[goal.measured] / reporter.best[goal.yardstick];
    std::printf("%s: %.0f MiB/s = %.2f x %s (%.0f MiB/s); goal at least %.2f x: %s\n",
                goal.measured.c_str(), reporter.best[goal.measured], ratio, goal.yardstick.c_str(),
                reporter.best[goal.yardstick], goal.at_least,
                ratio >= goal.at_least ? "met" : "NOT met");
    met = met && ratio >= goal.at_least;
  }
  return met ? 0 : 1;
}

}  // namespace bench
