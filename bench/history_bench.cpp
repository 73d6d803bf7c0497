// The upgrade history's costs, each against its goal:
// - recording one device's record (Store::Add through to its commit, the work the recorder's
//   thread does per device): under 1 ms;
// - each device's latest record for 256 devices (Store::Latest, as a batch asks before it
//   starts) in a history of 1,000,000 records: under 50 ms;
// - the history command over 100,000 records printing its table (the whole CLI process, start
//   to exit): under 0.5 s;
// - over 1,000,000 records, `history --image SHA --limit 5` (the newest of an image, never a
//   sort of the whole table) and `history | head -1` (the command stops reading once its output
//   is gone): under 0.2 s each, the whole process.
//
// `history_bench --prepare FILE [N]` only makes a history of N records (default 100,000) and
// leaves, so that the command can be timed from outside as well, e.g.
//   build/release/bench/history_bench --prepare /tmp/h.sqlite3
//   /usr/bin/time -v build/release/cli/remote-upgrade-cli history --history /tmp/h.sqlite3
//   >/dev/null
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/process.h"
#include "history/history.h"

namespace {

constexpr int kRecords = 100'000;
constexpr int kLongRecords = 1'000'000;
constexpr int kDevices = 300;  // in the history
constexpr int kAskedDevices = 256;
constexpr double kRecordGoalMs = 1.0;
constexpr double kLatestGoalMs = 50.0;
constexpr double kTableGoalSeconds = 0.5;
constexpr double kLongQueryGoalSeconds = 0.2;

// Three hundred cameras upgraded over and over: the outcomes, messages and images of real days.
history::Record Realistic(int i) {
  static const char* const kMessages[] = {"登录失败", "发送升级文件失败", "升级失败",
                                          "connection timed out"};
  history::Record record;
  const int device = i % kDevices;
  const int minute = i / kDevices;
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
  if (record.restarted) {
    record.returned = true;
    record.return_seconds = 35.5;
  }
  return record;
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The store makes the file and its schema; the records go in through a connection of our own,
// all in one transaction, since a million of them one commit each would take minutes.
bool Prepare(const std::filesystem::path& file, int count) {
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  std::string error;
  if (!history::Store::Open(file, error)) {
    std::fprintf(stderr, "history_bench: %s\n", error.c_str());
    return false;
  }
  sqlite3* opened = nullptr;
  sqlite3_open(file.string().c_str(), &opened);
  const std::unique_ptr<sqlite3, CloseDatabase> db(opened);
  sqlite3_stmt* prepared = nullptr;
  sqlite3_prepare_v2(db.get(),
                     "INSERT INTO records (started, ended, frontend, version, address, port, "
                     "target, image, size, sha256, outcome, message, detail, attempts, "
                     "upload_seconds, restart_requested, restarted, returned, return_seconds) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                     "?16, ?17, ?18, ?19)",
                     -1, &prepared, nullptr);
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> insert(prepared);
  if (!insert || sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "history_bench: %s\n", sqlite3_errmsg(db.get()));
    return false;
  }
  auto text = [&](int index, const std::string& value) {
    sqlite3_bind_text(insert.get(), index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  };
  for (int i = 0; i < count; ++i) {
    const history::Record record = Realistic(i);
    sqlite3_reset(insert.get());
    sqlite3_clear_bindings(insert.get());
    text(1, record.started);
    text(2, record.ended);
    text(3, record.frontend);
    text(4, record.version);
    text(5, record.address);
    sqlite3_bind_int(insert.get(), 6, record.port);
    text(7, record.target);
    text(8, record.image);
    sqlite3_bind_int64(insert.get(), 9, record.size);
    text(10, record.sha256);
    text(11, record.outcome);
    if (record.message) text(12, *record.message);
    if (record.detail) text(13, *record.detail);
    sqlite3_bind_int(insert.get(), 14, record.attempts);
    sqlite3_bind_double(insert.get(), 15, record.upload_seconds);
    sqlite3_bind_int(insert.get(), 16, record.restart_requested);
    sqlite3_bind_int(insert.get(), 17, record.restarted);
    if (record.returned) sqlite3_bind_int(insert.get(), 18, *record.returned);
    if (record.return_seconds) sqlite3_bind_double(insert.get(), 19, *record.return_seconds);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      std::fprintf(stderr, "history_bench: %s\n", sqlite3_errmsg(db.get()));
      return false;
    }
  }
  return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::filesystem::path TempHistory(const char* name) {
  return std::filesystem::temp_directory_path() /
         (std::string("remote-upgrade-bench-") + name + ".sqlite3");
}

void RemoveHistory(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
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
  store.reset();
  RemoveHistory(file);
}
BENCHMARK(RecordOne)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

// The long history, made once for the benchmarks that read it.
const std::filesystem::path& LongHistory() {
  static const std::filesystem::path file = [] {
    const auto made = TempHistory("long");
    return Prepare(made, kLongRecords) ? made : std::filesystem::path();
  }();
  return file;
}

void LatestOf256Devices(benchmark::State& state) {
  std::string error;
  const auto store =
      LongHistory().empty() ? nullptr : history::Store::OpenReadOnly(LongHistory(), error);
  if (!store) {
    state.SkipWithError(("no history: " + error).c_str());
    return;
  }
  // The devices a batch would ask about, spread over the history's.
  std::vector<history::DeviceKey> devices;
  for (int i = 0; i < kAskedDevices; ++i) {
    const history::Record record = Realistic(i * kDevices / kAskedDevices);
    devices.push_back({record.address, record.port, record.target});
  }
  for (auto _ : state) {
    const auto latest = store->Latest(devices, error);
    if (!latest || std::count(latest->begin(), latest->end(), std::nullopt) != 0)
      state.SkipWithError(("not every device found: " + error).c_str());
  }
}
BENCHMARK(LatestOf256Devices)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double& worst = worst_ms[run.run_name.function_name];
      worst = std::max(worst, run.GetAdjustedRealTime() /
                                  (run.time_unit == benchmark::kMillisecond ? 1.0 : 1000.0));
    }
  }
  std::map<std::string, double> worst_ms;  // of each benchmark's repetitions
};

// The median of five runs of the CLI, the whole process; nothing when one fails.
std::optional<double> MedianSeconds(const std::string& program,
                                    const std::vector<std::string>& args) {
  std::vector<double> seconds;
  for (int run = 0; run < 5; ++run) {
    const bench::ProcessResult result = bench::RunQuietly(program, args);
    if (result.status != 0) {
      std::printf("%s: exit status %d\n", program.c_str(), result.status);
      return std::nullopt;
    }
    seconds.push_back(result.seconds);
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

bool Judge(const char* what, double figure, double goal, const char* unit) {
  const bool met = figure < goal;
  std::printf("%s: %.3f %s; goal under %.1f %s: %s\n", what, figure, unit, goal, unit,
              met ? "met" : "NOT met");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--prepare") == 0)
    return Prepare(argv[2], argc >= 4 ? std::atoi(argv[3]) : kRecords) ? 0 : 1;

  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool met = true;
  if (reporter.worst_ms.count("RecordOne")) {
    met = Judge("recording one record (the slowest repetition's mean)",
                reporter.worst_ms["RecordOne"], kRecordGoalMs, "ms") &&
          met;
  }
  if (reporter.worst_ms.count("LatestOf256Devices")) {
    met = Judge(
              "each one's latest record for 256 devices over 1000000 records (the slowest "
              "repetition's mean)",
              reporter.worst_ms["LatestOf256Devices"], kLatestGoalMs, "ms") &&
          met;
  }

  const auto file = TempHistory("table");
  if (!Prepare(file, kRecords)) return 1;
  for (const char* format : {"", "--json", "--csv"}) {
    std::vector<std::string> args = {"history", "--history", file.string()};
    if (*format) args.push_back(format);
    const std::optional<double> median = MedianSeconds(REMOTE_UPGRADE_CLI, args);
    if (!median) return 1;
    if (*format) {
      std::printf("history %s over %d records: %.3f s (median of 5)\n", format, kRecords, *median);
    } else {
      met = Judge("history's table over 100000 records (median of 5, the whole process)", *median,
                  kTableGoalSeconds, "s") &&
            met;
    }
  }
  RemoveHistory(file);

  if (LongHistory().empty()) return 1;
  const std::string long_file = LongHistory().string();
  const std::optional<double> newest = MedianSeconds(
      REMOTE_UPGRADE_CLI,
      {"history", "--history", long_file, "--image", Realistic(0).sha256, "--limit", "5"});
  // A shell's pipe, as a user types it: the program ignores SIGPIPE, so only its own stopping
  // ends it before it has read every record.
  const std::optional<double> first_line = MedianSeconds(
      "/bin/sh", {"-c", std::string("'") + REMOTE_UPGRADE_CLI + "' history --history '" +
                            long_file + "' | head -n 1 >/dev/null"});
  RemoveHistory(LongHistory());
  if (!newest || !first_line) return 1;
  met = Judge("history --image SHA --limit 5 over 1000000 records (median of 5, the whole process)",
              *newest, kLongQueryGoalSeconds, "s") &&
        met;
  met = Judge("history | head -1 over 1000000 records (median of 5, the whole pipe)", *first_line,
              kLongQueryGoalSeconds, "s") &&
        met;
  return met ? 0 : 1;
}
