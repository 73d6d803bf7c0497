// The Qt batch window under load (run by tools/qt-batch-bench on an X server of its own): a
// thousand devices in the table, 256 at once, against `device-sim --devices 1000`. Another
// thread posts the window's thread a call every 20 ms and waits for it to be taken; the round
// trip must stay within 50 ms at the 99th percentile throughout the batch, the window's thread
// must use under a quarter of one core, and the process's peak memory must stay within the
// command line's bound (16 MiB + 1 MiB per device in parallel).
//
//   batch_window_bench_qt PORT IMAGE [DEVICES [PARALLEL]]
#include <sys/resource.h>

#include <QApplication>
#include <QMetaObject>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "ui/qt/batch_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  timespec time{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The sim's devices 1 to n: 127.0.0.1 onwards, 256 addresses to a third part.
std::vector<std::string> Ranges(int devices) {
  std::vector<std::string> ranges;
  for (int first = 1; first <= devices; first = (first / 256 + 1) * 256) {
    const int last = std::min(devices, (first / 256 + 1) * 256 - 1);
    const std::string prefix = "127.0." + std::to_string(first / 256) + ".";
    ranges.push_back(prefix + std::to_string(first % 256) + "-" + std::to_string(last % 256));
  }
  return ranges;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: batch_window_bench_qt PORT IMAGE [DEVICES [PARALLEL]]\n");
    return 2;
  }
  const std::string port = argv[1];
  const std::string image = argv[2];
  const int devices = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int parallel = argc > 4 ? std::atoi(argv[4]) : 256;
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  if (!net::StartNetworking()) return 1;

  ui::qt::BatchWindow window({.imagePath = image, .port = port, .addresses = Ranges(devices)});
  if (window.host().Rows().size() != static_cast<std::size_t>(devices)) {
    std::fprintf(stderr, "the window did not take %d devices\n", devices);
    return 1;
  }
  window.findChild<QSpinBox*>(QStringLiteral("spnParallel"))->setValue(parallel);
  window.Show(nullptr);
  QApplication::processEvents();

  // The batch starts as a click starts it; the pings start with it.
  window.findChild<QPushButton*>(QStringLiteral("btnStart"))->click();
  if (!window.host().Running()) {
    std::fprintf(stderr, "the batch did not start\n");
    return 1;
  }
  const double cpuBefore = ThreadCpuSeconds();
  const auto started = Clock::now();
  std::atomic<bool> done{false};
  std::atomic<bool> pingerEnded{false};
  std::binary_semaphore answered{0};
  std::vector<double> trips;
  std::thread pinger([&] {
    while (!done) {
      const auto sent = Clock::now();
      QMetaObject::invokeMethod(
          &window, [&] { answered.release(); }, Qt::QueuedConnection);
      if (!answered.try_acquire_for(std::chrono::seconds(10))) break;
      trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (std::getenv("BENCH_VERBOSE") != nullptr && trips.back() > 50)
        std::printf("  %.1f s: %.0f ms\n", std::chrono::duration<double>(sent - started).count(),
                    trips.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pingerEnded = true;
  });

  // The loop runs until the batch has ended and the window has shown it.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!window.host().Running()) QApplication::quit();
  });
  watch.start(100);
  QApplication::exec();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = ThreadCpuSeconds() - cpuBefore;
  done = true;
  // The pinger's last call may still be queued: the loop takes it until the pinger has ended.
  while (!pingerEnded) QApplication::processEvents(QEventLoop::AllEvents, 10);
  pinger.join();

  const ui::BatchTotals totals = window.host().Totals();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::sort(trips.begin(), trips.end());
  const double p99 = trips.empty() ? 1e9 : trips[(trips.size() * 99) / 100];
  const double peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const double boundMiB = 16.0 + parallel;
  const double cpuShare = elapsed > 0 ? cpu / elapsed : 1;
  std::printf("%d devices, %d in parallel: %d upgraded, %d failed in %.1f s\n", devices, parallel,
              totals.upgraded, totals.failed, elapsed);
  std::printf(
      "posted-call round trip: %zu pings, p50 %.1f ms, p99 %.1f ms, max %.1f ms "
      "(goal p99 <= 50 ms)\n",
      trips.size(), trips.empty() ? 0 : trips[trips.size() / 2], p99,
      trips.empty() ? 0 : trips.back());
  std::printf("window thread CPU: %.2f s of %.1f s = %.1f %% of one core (goal < 25 %%)\n", cpu,
              elapsed, 100 * cpuShare);
  std::printf("peak resident memory: %.1f MiB (goal <= %.0f MiB)\n", peakMiB, boundMiB);
  const bool met =
      totals.upgraded == devices && p99 <= 50 && cpuShare < 0.25 && peakMiB <= boundMiB;
  std::printf("%s\n", met ? "goals met" : "GOALS NOT MET");
  return met ? 0 : 1;
}
