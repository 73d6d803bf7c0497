// A whole upgrade of a 512 MiB file to the simulated device on loopback, from opening the
// file to the device's 100, hashing what it uploads as every front end's run does, beside the
// bare loop that follows the protocol's letter (two writes per message, TCP_NODELAY, blocking
// sockets) against the same device. The two take turns, several rounds, and the best of each is
// compared: the machine is shared and noisy. The bare loop does not wait for the device's
// silence before the start command, which the run must; a second figure gives the bare loop
// that wait, so that what the run costs beyond it shows.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bare_upgrade.h"
#include "net/sha256.h"
#include "sim/device_simulator.h"
#include "upgrade/upgrade_run.h"

namespace {

constexpr std::int64_t kFileSize = 512LL << 20;
constexpr int kRounds = 5;
constexpr double kGoal = 1.05;

class QuietEvents : public upgrade::UpgradeEvents {
 public:
  void UploadProgress(int) override {}
  void UpgradeProgress(int) override {}
  void RunFailed(const upgrade::RunFailure& failed) override { failure = failed.message; }
  bool AskRestart() override { return false; }
  void RunEnded() override {}
  std::string failure;
};

// Written once, with bytes that no layer can compress or skip.
std::filesystem::path WriteImage() {
  auto file = std::filesystem::temp_directory_path() / "remote-upgrade-bench-512MiB.bin";
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::int64_t written = 0; written < kFileSize; written += 1 << 20) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  return file;
}

template <typename F>
double MiBPerSecond(F&& upgrade) {
  const auto start = std::chrono::steady_clock::now();
  if (!upgrade()) return 0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(kFileSize) / (1 << 20) / seconds;
}

}  // namespace

int main() {
  const std::filesystem::path image = WriteImage();
  sim::Script script;
  script.keep_upload = false;
  script.progress = sim::Reports({100});
  sim::DeviceSimulator device(script);
  const upgrade::UpgradeSettings settings{image,   "127.0.0.1", device.PortText(),
                                          "admin", "tovel",     protocol::TARGET_IPC};
  const std::optional<net::Sha256Digest> digest = net::Sha256OfFile(image);
  if (!digest) {
    std::printf("run_bench: the image could not be hashed\n");
    return 1;
  }
  upgrade::RunOptions options;
  options.image_sha256 = &*digest;
  double best_bare = 0;
  double best_tool = 0;
  std::string failure;
  for (int round = 1; round <= kRounds; ++round) {
    const double bare = MiBPerSecond(
        [&] { return bench::BareUpgrade("127.0.0.1", device.Port(), image.string()); });
    const double tool = MiBPerSecond([&] {
      QuietEvents events;
      const bool ok =
          upgrade::UpgradeThreadProc(settings, events, protocol::kDefaultLimits, options) == 0;
      if (!ok) failure = events.failure;
      return ok;
    });
    std::printf("round %d: bare loop %.0f MiB/s, whole upgrade %.0f MiB/s\n", round, bare, tool);
    std::fflush(stdout);
    best_bare = std::max(best_bare, bare);
    best_tool = std::max(best_tool, tool);
  }
  std::filesystem::remove(image);
  if (!failure.empty() || best_bare == 0) {
    std::printf("run_bench: a run failed: %s\n", failure.empty() ? "bare loop" : failure.c_str());
    return 1;
  }
  const double ratio = best_tool / best_bare;
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  const double silence = std::chrono::duration<double>(upgrade::kSilenceFloor).count();
  const double bare_with_silence = mib / (mib / best_bare + silence);
  std::printf(
      "WholeUpgrade: %.0f MiB/s = %.2f x the bare loop (%.0f MiB/s), best of %d alternating "
      "rounds; goal at least %.2f x: %s\n",
      best_tool, ratio, best_bare, kRounds, kGoal, ratio >= kGoal ? "met" : "NOT met");
  std::printf(
      "WholeUpgrade: %.2f x the bare loop that also waits the %.2f s of silence before the start "
      "command (%.0f MiB/s)\n",
      best_tool / bare_with_silence, silence, bare_with_silence);
  return ratio >= kGoal ? 0 : 1;
}
