// The batch's bandwidth budget (--max-rate) through the whole command line: 32 simulated
// devices on 127.0.0.1 to 127.0.0.32, `remote-upgrade-cli --ip 127.0.0.1-32 --parallel 32
// --no-reboot --no-history --max-rate RATE` with an 8 MiB image, at 100M and 400M in turn, over
// several rounds. The devices themselves note when each chunk of the image has arrived, so the
// figures are what crossed the connections, not what the tool meant to send:
//  - the aggregate: the payload of every chunk but the very first, over the time from the first
//    chunk's arrival (at any device) to the last one's; the goal is within 5 % of the cap, at
//    the median of the rounds. The cap counts each chunk's 12-byte header too, which is 0.04 %
//    of a 32 KiB chunk, and so is left inside the 5 %.
//  - fairness: each device's payload rate while all of them upload together (from the last
//    device's first chunk to the first device's last), min / median / max over the 32 devices;
//    the goal is every device of every round within 10 % of an even share (the cap / 32). Over
//    a device's own first to last chunk the rates are given too, but not judged: a device that
//    logged in late has the budget more to itself at the end, once the others are done, which
//    is the budget not going to waste rather than unfairness.
//
//   rate_bench [REMOTE_UPGRADE_CLI]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/process.h"
#include "protocol/upgrade_protocol.h"
#include "sim/fleet.h"
#include "upgrade/rollout.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 32;
constexpr std::int64_t kImage = 8 << 20;
constexpr int kRounds = 3;
constexpr double kAggregateGoal = 0.05;  // within 5 % of the cap
constexpr double kFairGoal = 0.10;       // every device within 10 % of an even share

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

struct Chunk {
  Clock::time_point arrived;
  std::int64_t bytes = 0;
};
// One device's chunks as they arrived.
using Arrivals = std::vector<Chunk>;

std::int64_t PayloadOf(const Arrivals& chunks) {
  std::int64_t bytes = 0;
  for (const Chunk& chunk : chunks) bytes += chunk.bytes;
  return bytes;
}

// What the devices saw of one run, filled in from their threads.
class Observed {
 public:
  explicit Observed(sim::Fleet& fleet) : devices_(fleet.Size()) {
    fleet.OnEvent([this](std::size_t index, const sim::Event& event) {
      if (event.kind != sim::Event::Kind::kMessage ||
          event.header.Code != protocol::CMD_UPGRADE_DATA) {
        return;
      }
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(mutex_);
      devices_[index].push_back({now, event.header.Length});
    });
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    for (Arrivals& device : devices_) {
      device.clear();
      device.reserve(kImage / protocol::UPGRADE_CHUNK_SIZE);
    }
  }

  std::vector<Arrivals> Devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Arrivals> devices_;
};

struct Round {
  bool complete = false;         // the CLI succeeded and every device got the whole image
  double seconds = 0;            // the whole process
  double aggregate = 0;          // payload bits per second, every device together
  std::vector<double> together;  // each device's, while every device uploads
  std::vector<double> own;       // each device's, over its own first to last chunk
};

double BitsPerSecond(std::int64_t bytes, Clock::duration time) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(time).count();
}

Round Measure(const std::string& cli, const std::string& port, const fs::path& image,
              const std::string& rate, Observed& observed) {
  observed.Reset();
  const bench::ProcessResult run =
      bench::RunQuietly(cli, {"--ip", "127.0.0.1-" + std::to_string(kDevices), "--port", port,
                              "--parallel", std::to_string(kDevices), "--no-reboot", "--no-history",
                              "--max-rate", rate, image.string()});
  Round round;
  round.seconds = run.seconds;
  const std::vector<Arrivals> devices = observed.Devices();
  round.complete = run.status == 0;
  for (const Arrivals& device : devices) {
    round.complete = round.complete && device.size() >= 2 && PayloadOf(device) == kImage;
  }
  if (!round.complete) return round;
  // The first chunk at any device and the last, and the span in which every device uploads.
  const Chunk* first = &devices.front().front();
  Clock::time_point last = Clock::time_point::min();
  Clock::time_point together_from = Clock::time_point::min();
  Clock::time_point together_to = Clock::time_point::max();
  for (const Arrivals& device : devices) {
    if (device.front().arrived < first->arrived) first = &device.front();
    last = std::max(last, device.back().arrived);
    together_from = std::max(together_from, device.front().arrived);
    together_to = std::min(together_to, device.back().arrived);
  }
  round.aggregate = BitsPerSecond(kImage * kDevices - first->bytes, last - first->arrived);
  for (const Arrivals& device : devices) {
    round.own.push_back(BitsPerSecond(kImage - device.front().bytes,
                                      device.back().arrived - device.front().arrived));
    // What arrived after the span's start, up to its end.
    std::int64_t bytes = 0;
    for (const Chunk& chunk : device) {
      if (chunk.arrived > together_from && chunk.arrived <= together_to) bytes += chunk.bytes;
    }
    if (together_to > together_from) {
      round.together.push_back(BitsPerSecond(bytes, together_to - together_from));
    }
  }
  if (round.together.empty()) round.complete = false;
  return round;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cli = argc > 1 ? argv[1] : REMOTE_UPGRADE_CLI;
  sim::Script script;
  script.keep_upload = false;
  script.keep_events = false;
  script.progress = sim::Reports({100});
  sim::Fleet fleet(std::vector<sim::Script>(kDevices, script));
  if (!fleet.Listening()) {
    std::fprintf(stderr, "rate_bench: the simulated devices cannot listen\n");
    return 1;
  }
  Observed observed(fleet);
  const fs::path image = bench::SparseFile("remote-upgrade-rate-8m.bin", kImage);
  const std::vector<std::string> rates = {"100M", "400M"};
  std::vector<std::vector<Round>> rounds(rates.size());
  const double load_before = LoadAverage();
  for (int round = 0; round < kRounds; ++round) {
    // In a turned order, so that neither cap always runs on a machine the other just warmed.
    for (std::size_t k = 0; k < rates.size(); ++k) {
      const std::size_t which = (k + static_cast<std::size_t>(round)) % rates.size();
      const Round measured = Measure(cli, fleet.PortText(), image, rates[which], observed);
      rounds[which].push_back(measured);
      const Spread together = measured.together.empty() ? Spread{} : SpreadOf(measured.together);
      const Spread own = measured.own.empty() ? Spread{} : SpreadOf(measured.own);
      std::printf(
          "round %d, --max-rate %s: %s in %.2f s, aggregate %.2f Mbit/s, per device while all "
          "upload %.3f / %.3f / %.3f Mbit/s (min / median / max), over its own span %.3f / %.3f "
          "/ %.3f; load %.2f\n",
          round + 1, rates[which].c_str(), measured.complete ? "complete" : "INCOMPLETE",
          measured.seconds, measured.aggregate / 1e6, together.min / 1e6, together.median / 1e6,
          together.max / 1e6, own.min / 1e6, own.median / 1e6, own.max / 1e6, LoadAverage());
      std::fflush(stdout);
    }
  }
  fs::remove(image);

  bool met = true;
  for (std::size_t k = 0; k < rates.size(); ++k) {
    const double cap = static_cast<double>(upgrade::ParseRate(rates[k]).value_or(1));
    const double share = cap / kDevices;
    std::vector<double> aggregates;
    std::vector<double> together;
    std::vector<double> own;
    bool complete = true;
    for (const Round& round : rounds[k]) {
      complete = complete && round.complete;
      aggregates.push_back(round.aggregate / cap);
      together.insert(together.end(), round.together.begin(), round.together.end());
      own.insert(own.end(), round.own.begin(), round.own.end());
    }
    const Spread aggregate = SpreadOf(aggregates);
    const Spread device = together.empty() ? Spread{} : SpreadOf(together);
    const Spread alone = own.empty() ? Spread{} : SpreadOf(own);
    const bool aggregate_met = complete && aggregate.median >= 1 - kAggregateGoal &&
                               aggregate.median <= 1 + kAggregateGoal;
    const bool fair_met =
        complete && device.min >= share * (1 - kFairGoal) && device.max <= share * (1 + kFairGoal);
    met = met && aggregate_met && fair_met;
    std::printf(
        "MaxRate %s, %d devices, %lld MiB each: aggregate %.3f / %.3f / %.3f x the cap (min / "
        "median / max of %d rounds); goal within %.0f %% at the median: %s\n",
        rates[k].c_str(), kDevices, static_cast<long long>(kImage >> 20), aggregate.min,
        aggregate.median, aggregate.max, kRounds, kAggregateGoal * 100,
        aggregate_met ? "met" : "NOT met");
    std::printf(
        "MaxRate %s, per device while all upload: %.3f / %.3f / %.3f Mbit/s (min / median / max "
        "of every device of every round), an even share %.3f Mbit/s; goal every device within "
        "%.0f %%: %s (over its own span: %.3f / %.3f / %.3f)\n",
        rates[k].c_str(), device.min / 1e6, device.median / 1e6, device.max / 1e6, share / 1e6,
        kFairGoal * 100, fair_met ? "met" : "NOT met", alone.min / 1e6, alone.median / 1e6,
        alone.max / 1e6);
  }
  std::printf("load average %.2f before, %.2f after\n", load_before, LoadAverage());
  return met ? 0 : 1;
}
