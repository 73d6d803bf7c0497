// The upgrade history's costs: recording one device's record (Store::Add through to its commit,
// the work the recorder's thread does per device; goal under 1 ms), and the history command over
// 100,000 records printing its table (the whole CLI process, start to exit; goal under 0.5 s).
//
// `history_bench --prepare FILE [N]` only makes a history of N records (default 100,000) and
// leaves, so that the command can be timed from outside as well, e.g.
//   build/release/bench/history_bench --prepare /tmp/h.sqlite3
//   /usr/bin/time -v build/release/cli/remote-upgrade-cli history --history /tmp/h.sqlite3
//   >/dev/null
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/process.h"
#include "history/history.h"

namespace {

constexpr int kRecords = 100'000;
constexpr double kRecordGoalMs = 1.0;
constexpr double kTableGoalSeconds = 0.5;

// Three hundred cameras upgraded over and over: the outcomes, messages and images of real days.
history::Record Realistic(int i) {
  static const char* const kMessages[] = {"登录失败", "发送升级文件失败", "升级失败",
                                          "connection timed out"};
  history::Record record;
  const int device = i % 300;
  const int minute = i / 300;
  char time[32];
  std::snprintf(time, sizeof time, "2026-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + minute / 40000 % 12,
                1 + minute / 1440 % 28, minute / 60 % 24, minute % 60, device % 60, i % 1000);
  record.started = time;
  record.ended = time;
  record.frontend = i % 7 == 0 ? "batch-window" : "cli";
  record.version = "1.1.0";
  record.address = "10.0." + std::to_string(device / 250) + "." + std::to_string(device % 250 + 1);
  record.port = 6258;
  record.target = device % 10 == 0 ? "dsp" : "ipc";
  record.image = "camera-fw-" + std::to_string(minute % 5) + ".bin";
  record.size = 16 << 20;
  record.sha256 = std::string(63, 'a') + "0123456789abcdef"[minute % 5];
  const bool failed = i % 9 == 0;
  record.outcome = failed ? "failed" : "upgraded";
  if (failed) {
    record.message = kMessages[i % 4];
    record.detail = record.address + ":6258: " + *record.message;
  }
  record.attempts = failed ? 3 : 1;
  record.upload_seconds = 4.25;
  record.restart_requested = true;
  record.restarted = !failed;
  return record;
}

bool Prepare(const std::filesystem::path& file, int count) {
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  std::string error;
  auto store = history::Store::Open(file, error);
  for (int i = 0; store && i < count; ++i)
    if (!store->Add(Realistic(i), error)) store.reset();
  if (!store) std::fprintf(stderr, "history_bench: %s\n", error.c_str());
  return store != nullptr;
}

std::filesystem::path TempHistory(const char* name) {
  return std::filesystem::temp_directory_path() /
         (std::string("remote-upgrade-bench-") + name + ".sqlite3");
}

void RecordOne(benchmark::State& state) {
  const auto file = TempHistory("record");
  Prepare(file, 1000);  // not an empty file: its indexes have something to sort into
  std::string error;
  auto store = history::Store::Open(file, error);
  if (!store) {
    state.SkipWithError(error.c_str());
    return;
  }
  int i = 1000;
  for (auto _ : state) {
    if (!store->Add(Realistic(i++), error)) state.SkipWithError(error.c_str());
  }
}
BENCHMARK(RecordOne)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        worst_ms = std::max(worst_ms, run.GetAdjustedRealTime() / 1000.0);
  }
  double worst_ms = 0;  // of the repetitions, in milliseconds
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--prepare") == 0)
    return Prepare(argv[2], argc >= 4 ? std::atoi(argv[3]) : kRecords) ? 0 : 1;

  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool met = reporter.worst_ms < kRecordGoalMs;
  std::printf(
      "recording one record: %.3f ms (the slowest repetition's mean); goal under %.1f ms: %s\n",
      reporter.worst_ms, kRecordGoalMs, met ? "met" : "NOT met");

  const auto file = TempHistory("table");
  if (!Prepare(file, kRecords)) return 1;
  for (const char* format : {"", "--json", "--csv"}) {
    std::vector<double> seconds;
    for (int run = 0; run < 5; ++run) {
      std::vector<std::string> args = {"history", "--history", file.string()};
      if (*format) args.push_back(format);
      const bench::ProcessResult result = bench::RunQuietly(REMOTE_UPGRADE_CLI, args);
      if (result.status != 0) {
        std::printf("history %s: exit status %d\n", format, result.status);
        return 1;
      }
      seconds.push_back(result.seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    if (*format) {
      std::printf("history %s over %d records: %.3f s (median of 5)\n", format, kRecords, median);
    } else {
      const bool fast = median < kTableGoalSeconds;
      std::printf(
          "history's table over %d records: %.3f s (median of 5, the whole process); goal "
          "under %.1f s: %s\n",
          kRecords, median, kTableGoalSeconds, fast ? "met" : "NOT met");
      met = met && fast;
    }
  }
  std::filesystem::remove(file);
  return met ? 0 : 1;
}
