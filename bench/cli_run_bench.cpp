// The command line's upgrade of one device as a user runs it, each a whole process from its start
// to its exit: `remote-upgrade-cli --ip 127.0.0.1 --port P --no-reboot --no-history FILE` with a
// 512 MiB file against the simulated device on 127.0.0.1 (which keeps none of the upload), beside
// bare_upgrade, the protocol's letter as a program of its own, against the same device. The CLI
// runs a second time in each round with a history of the benchmark's own, so that the recorder
// opens and writes a real database. Each round runs the three in a turned order, after one round
// that is not counted; the machine is shared, so every figure is given as min, median and max.
// The CLI waits for the device's silence before the start command (at least
// upgrade::kSilenceFloor), which the bare loop does not: the goal is the CLI's time less that
// floor within 1.1 x the bare loop's in the same round, at the median of the rounds.
//
//   cli_run_bench [REMOTE_UPGRADE_CLI BARE_UPGRADE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/process.h"
#include "sim/device_simulator.h"
#include "upgrade/upgrade_run.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFileSize = 512LL << 20;
constexpr int kRounds = 9;
constexpr double kGoal = 1.1;

// Written once, with bytes that no layer can compress or skip.
fs::path WriteImage() {
  const fs::path file = fs::temp_directory_path() / "remote-upgrade-cli-bench-512MiB.bin";
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::int64_t written = 0; written < kFileSize; written += 1 << 20) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  return file;
}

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

struct Command {
  Command(std::string name, std::string program, std::vector<std::string> args)
      : name(std::move(name)), program(std::move(program)), args(std::move(args)) {}
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::vector<double> seconds;      // each round's, from its start to its exit
  std::vector<double> cpu_seconds;  // each round's user and system time
};

}  // namespace

int main(int argc, char** argv) {
  const std::string cli = argc > 2 ? argv[1] : REMOTE_UPGRADE_CLI;
  const std::string bare = argc > 2 ? argv[2] : BARE_UPGRADE;
  const fs::path image = WriteImage();
  const fs::path folder = fs::temp_directory_path() / "remote-upgrade-cli-bench-history";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path history = folder / "history.sqlite3";

  sim::Script script;
  script.keep_upload = false;
  script.keep_events = false;
  script.progress = sim::Reports({100});
  sim::DeviceSimulator device(script);
  if (!device.Listening()) {
    std::fprintf(stderr, "cli_run_bench: the simulated device cannot listen\n");
    return 1;
  }
  const std::string port = device.PortText();
  std::vector<Command> commands = {
      {"bare loop", bare, {"127.0.0.1", port, image.string()}},
      {"CLI --no-history",
       cli,
       {"--ip", "127.0.0.1", "--port", port, "--no-reboot", "--no-history", image.string()}},
      {"CLI with a history",
       cli,
       {"--ip", "127.0.0.1", "--port", port, "--no-reboot", "--history", history.string(),
        image.string()}},
  };

  bool failed = false;
  for (int round = 0; round <= kRounds; ++round) {
    for (std::size_t k = 0; k < commands.size(); ++k) {
      Command& command = commands[(k + static_cast<std::size_t>(round)) % commands.size()];
      const bench::ProcessResult run = bench::RunQuietly(command.program, command.args);
      if (run.status != 0) {
        std::fprintf(stderr, "cli_run_bench: %s ended with status %d\n", command.name.c_str(),
                     run.status);
        failed = true;
      }
      if (round > 0) {
        command.seconds.push_back(run.seconds);
        command.cpu_seconds.push_back(run.cpu_seconds);
      }
    }
    if (round > 0) {
      std::printf("round %d: bare loop %.3f s, CLI --no-history %.3f s, with a history %.3f s\n",
                  round, commands[0].seconds.back(), commands[1].seconds.back(),
                  commands[2].seconds.back());
      std::fflush(stdout);
    }
  }
  fs::remove(image);
  fs::remove_all(folder);
  if (failed) return 1;

  const double silence = std::chrono::duration<double>(upgrade::kSilenceFloor).count();
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  for (const Command& command : commands) {
    const Spread time = SpreadOf(command.seconds);
    const Spread cpu = SpreadOf(command.cpu_seconds);
    std::printf(
        "%s: %.3f / %.3f / %.3f s (min / median / max of %d rounds), %.0f MiB/s at the median; "
        "processor time %.3f / %.3f / %.3f s\n",
        command.name.c_str(), time.min, time.median, time.max, kRounds, mib / time.median, cpu.min,
        cpu.median, cpu.max);
  }
  bool met = true;
  for (const std::size_t k : {1, 2}) {
    std::vector<double> ratios;
    for (int i = 0; i < kRounds; ++i)
      ratios.push_back((commands[k].seconds[i] - silence) / commands[0].seconds[i]);
    const Spread ratio = SpreadOf(ratios);
    const bool this_met = ratio.median <= kGoal;
    met = met && this_met;
    std::printf(
        "WholeProcess, %s: (time - %.2f s of silence) / the bare loop's, round by round: %.2f / "
        "%.2f / %.2f x (min / median / max); goal at most %.2f x at the median: %s\n",
        commands[k].name.c_str(), silence, ratio.min, ratio.median, ratio.max, kGoal,
        this_met ? "met" : "NOT met");
  }
  return met ? 0 : 1;
}
