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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <semaphore>
#include <string>

#include "bench/window_bench.h"
#include "net/socket.h"
#include "ui/qt/batch_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  timespec time{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::WindowBenchArgs> args =
      bench::ParseWindowBenchArgs(argc, argv, "batch_window_bench_qt");
  if (!args) return 2;
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  if (!net::StartNetworking()) return 1;

  ui::qt::BatchWindow window(
      {.imagePath = args->image, .port = args->port, .addresses = bench::Ranges(args->devices)});
  if (window.host().Rows().size() != static_cast<std::size_t>(args->devices)) {
    std::fprintf(stderr, "the window did not take %d devices\n", args->devices);
    return 1;
  }
  window.findChild<QSpinBox*>(QStringLiteral("spnParallel"))->setValue(args->parallel);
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
  std::binary_semaphore answered{0};
  bench::Pinger pinger(
      [&] {
        QMetaObject::invokeMethod(
            &window, [&] { answered.release(); }, Qt::QueuedConnection);
      },
      [&] { return answered.try_acquire_for(std::chrono::seconds(10)); });

  // The loop runs until the batch has ended and the window has shown it.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!window.host().Running()) QApplication::quit();
  });
  watch.start(100);
  QApplication::exec();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = ThreadCpuSeconds() - cpuBefore;
  pinger.Stop([] { QApplication::processEvents(QEventLoop::AllEvents, 10); });

  const ui::BatchTotals totals = window.host().Totals();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return bench::ReportWindowFigures({.devices = args->devices,
                                     .parallel = args->parallel,
                                     .upgraded = totals.upgraded,
                                     .failed = totals.failed,
                                     .elapsedSeconds = elapsed,
                                     .windowCpuSeconds = cpu,
                                     .peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0,
                                     .trips = pinger.Trips(),
                                     .tripName = "posted-call round trip",
                                     .memoryName = "peak resident memory"});
}
