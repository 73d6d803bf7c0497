// The Qt history window over a long history (run by tools/qt-history-bench on an X server of its
// own): the window opened on 100,000 records, then each device's latest, then all of them
// exported as CSV, as a technician would. Another thread posts the window's thread a call every
// 20 ms throughout and times the answer: the rows are read and formatted on the host's worker,
// so the window's thread must answer within 50 ms at the 99th percentile and use under a
// quarter of one core. Also printed: how soon the first rows and all of them are shown, and the
// process's peak memory for rows kept compact.
//
//   history_window_bench_qt HISTORY_FILE RECORDS
#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QMetaObject>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <semaphore>
#include <string>
#include <vector>

#include "bench/window_bench.h"
#include "ui/qt/history_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  timespec time{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Runs the window's loop until `done` holds (checked every 5 ms); false after 60 s.
bool RunUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: history_window_bench_qt HISTORY_FILE RECORDS\n");
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const auto records = static_cast<std::size_t>(std::atol(argv[2]));
  int qtArgc = 1;
  QApplication application(qtArgc, argv);

  ui::qt::HistoryWindow window;
  window.host().setHistoryFile(file);
  auto* table = window.findChild<QTableView*>(QStringLiteral("tblRecords"));

  std::binary_semaphore answered{0};
  bench::Pinger pinger(
      [&] {
        QMetaObject::invokeMethod(
            &window, [&] { answered.release(); }, Qt::QueuedConnection);
      },
      [&] { return answered.try_acquire_for(std::chrono::seconds(10)); });
  const double cpuBefore = ThreadCpuSeconds();
  const auto started = Clock::now();

  // Opened: the whole history, newest first, the first rows drawn while the rest is read.
  window.Show();
  bool ok = RunUntil([&] { return table->model()->rowCount() > 0; });
  const double first = Seconds(started);
  ok = ok && RunUntil([&] { return !window.host().Reading(); });
  const double all = Seconds(started);
  const std::size_t shown = static_cast<std::size_t>(table->model()->rowCount());
  // The oldest rows drawn too: the view asks for the cells at the end.
  table->scrollToBottom();
  QApplication::processEvents();

  // Each device's latest, as the check box asks for it.
  const auto latestStarted = Clock::now();
  window.findChild<QCheckBox*>(QStringLiteral("chkLatest"))->click();
  ok = ok && RunUntil([&] { return !window.host().Reading(); });
  const double latest = Seconds(latestStarted);
  const std::size_t devices = window.host().RowCount();

  // All of it exported again, the check box off: the CSV written on a worker.
  window.findChild<QCheckBox*>(QStringLiteral("chkLatest"))->click();
  ok = ok && RunUntil([&] { return !window.host().Reading(); });
  const std::filesystem::path csv = file.parent_path() / "history-window-bench.csv";
  const auto exportStarted = Clock::now();
  ok = ok && window.host().ExportCsv(csv.string()).empty();
  ok = ok && RunUntil([&] { return !window.host().Exporting(); });
  const double exported = Seconds(exportStarted);
  std::error_code ignored;
  const auto csvBytes = std::filesystem::file_size(csv, ignored);
  std::filesystem::remove(csv, ignored);

  const double elapsed = Seconds(started);
  const double cpu = ThreadCpuSeconds() - cpuBefore;
  pinger.Stop([] { QApplication::processEvents(QEventLoop::AllEvents, 10); });
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;

  std::vector<double> trips = pinger.Trips();
  std::sort(trips.begin(), trips.end());
  const double p99 = trips.empty() ? 1e9 : trips[(trips.size() * 99) / 100];
  const double cpuShare = elapsed > 0 ? cpu / elapsed : 1;
  std::printf("%zu records: first rows shown in %.3f s, all %zu in %.2f s\n", records, first, shown,
              all);
  std::printf("each device's latest (%zu rows): %.2f s; the CSV export (%.1f MiB): %.2f s\n",
              devices, latest, static_cast<double>(csvBytes) / (1 << 20), exported);
  std::printf(
      "posted-call round trip: %zu pings, p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 "
      "<= 50 ms)\n",
      trips.size(), trips.empty() ? 0 : trips[trips.size() / 2], p99,
      trips.empty() ? 0 : trips.back());
  std::printf("window thread CPU: %.2f s of %.1f s = %.1f %% of one core (goal < 25 %%)\n", cpu,
              elapsed, 100 * cpuShare);
  std::printf("peak resident memory: %.1f MiB\n", peakMiB);
  const bool met = ok && shown == records && p99 <= 50 && cpuShare < 0.25;
  if (!ok || shown != records) std::printf("the window did not show the %zu records\n", records);
  std::printf("%s\n", met ? "goals met" : "GOALS NOT MET");
  return met ? 0 : 1;
}
