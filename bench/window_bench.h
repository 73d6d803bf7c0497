// What the batch windows' benchmarks share, whatever draws the window: their command line, the
// simulated devices as address ranges, the thread that measures how soon the window's thread
// answers a posted call, and the figures held against the goals.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct WindowBenchArgs {
  std::string port;
  std::string image;
  int devices = 1000;
  int parallel = 256;
};

// PORT IMAGE [DEVICES [PARALLEL]], or nothing after the usage has been said.
inline std::optional<WindowBenchArgs> ParseWindowBenchArgs(int argc, char** argv,
                                                           const char* name) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT IMAGE [DEVICES [PARALLEL]]\n", name);
    return std::nullopt;
  }
  return WindowBenchArgs{argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 1000,
                         argc > 4 ? std::atoi(argv[4]) : 256};
}

// The simulator's devices 1 to n: 127.0.0.1 onwards, 256 addresses to a third part.
inline std::vector<std::string> Ranges(int devices) {
  std::vector<std::string> ranges;
  for (int first = 1; first <= devices; first = (first / 256 + 1) * 256) {
    const int last = std::min(devices, (first / 256 + 1) * 256 - 1);
    const std::string prefix = "127.0." + std::to_string(first / 256) + ".";
    ranges.push_back(prefix + std::to_string(first % 256) + "-" + std::to_string(last % 256));
  }
  return ranges;
}

// Every 20 ms, from a thread of its own: `post` asks the window's thread to answer, `answered`
// waits for that answer (false when none came within 10 s), and the round trip is kept.
class Pinger {
 public:
  using Clock = std::chrono::steady_clock;

  Pinger(std::function<void()> post, std::function<bool()> answered)
      : post_(std::move(post)), answered_(std::move(answered)), thread_([this] { Run(); }) {}
  ~Pinger() { Stop({}); }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Ends the pings. `pump` runs the window's loop meanwhile: the last ping may still be queued.
  void Stop(const std::function<void()>& pump) {
    done_ = true;
    while (!ended_) {
      if (pump) pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
  }

  // The round trips in milliseconds, once stopped.
  const std::vector<double>& Trips() const { return trips_; }

 private:
  void Run() {
    const auto started = Clock::now();
    while (!done_) {
      const auto sent = Clock::now();
      post_();
      if (!answered_()) break;
      trips_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (std::getenv("BENCH_VERBOSE") != nullptr && trips_.back() > 50)
        std::printf("  %.1f s: %.0f ms\n", std::chrono::duration<double>(sent - started).count(),
                    trips_.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ended_ = true;
  }

  std::function<void()> post_;
  std::function<bool()> answered_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_{false};
  std::vector<double> trips_;
  std::thread thread_;
};

struct WindowFigures {
  int devices = 0;
  int parallel = 0;
  int upgraded = 0;
  int failed = 0;
  double elapsedSeconds = 0;
  double windowCpuSeconds = 0;  // of the window's thread
  double peakMiB = 0;
  std::vector<double> trips;  // milliseconds
  const char* tripName = "posted-call round trip";
  const char* memoryName = "peak resident memory";
};

// Prints the figures beside their goals; 0 when every goal is met.
inline int ReportWindowFigures(WindowFigures figures) {
  std::vector<double>& trips = figures.trips;
  std::sort(trips.begin(), trips.end());
  const double p99 = trips.empty() ? 1e9 : trips[(trips.size() * 99) / 100];
  const double boundMiB = 16.0 + figures.parallel;
  const double cpuShare =
      figures.elapsedSeconds > 0 ? figures.windowCpuSeconds / figures.elapsedSeconds : 1;
  std::printf("%d devices, %d in parallel: %d upgraded, %d failed in %.1f s\n", figures.devices,
              figures.parallel, figures.upgraded, figures.failed, figures.elapsedSeconds);
  std::printf("%s: %zu pings, p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 <= 50 ms)\n",
              figures.tripName, trips.size(), trips.empty() ? 0 : trips[trips.size() / 2], p99,
              trips.empty() ? 0 : trips.back());
  std::printf("window thread CPU: %.2f s of %.1f s = %.1f %% of one core (goal < 25 %%)\n",
              figures.windowCpuSeconds, figures.elapsedSeconds, 100 * cpuShare);
  std::printf("%s: %.1f MiB (goal <= %.0f MiB)\n", figures.memoryName, figures.peakMiB, boundMiB);
  const bool met = figures.upgraded == figures.devices && p99 <= 50 && cpuShare < 0.25 &&
                   figures.peakMiB <= boundMiB;
  std::printf("%s\n", met ? "goals met" : "GOALS NOT MET");
  return met ? 0 : 1;
}

}  // namespace bench
