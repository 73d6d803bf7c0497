// A whole upgrade of a 512 MiB file to the simulated device on loopback, from opening the
// file to the device's 100, beside the bare-socket stop-and-wait loop moving the same bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "bench/bench_main.h"
#include "bench/raw_loop.h"
#include "sim/device_simulator.h"
#include "upgrade/upgrade_run.h"

namespace {

constexpr std::int64_t kFileSize = 512LL << 20;
constexpr std::int64_t kChunk = protocol::UPGRADE_CHUNK_SIZE;

class QuietEvents : public upgrade::UpgradeEvents {
 public:
  void UploadProgress(int) override {}
  void UpgradeProgress(int) override {}
  void RunFailed(const std::string& message) override { failure = message; }
  bool AskRestart() override { return false; }
  void RunEnded() override {}
  std::string failure;
};

// Written once, with bytes that no layer can compress or skip.
const std::filesystem::path& ImageFile() {
  static const std::filesystem::path path = [] {
    auto file = std::filesystem::temp_directory_path() / "remote-upgrade-bench-512MiB.bin";
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::int64_t written = 0; written < kFileSize; written += 1 << 20) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    return file;
  }();
  return path;
}

void RawStopAndWait(benchmark::State& state) { bench::MeasureRawStopAndWait(state, kFileSize); }

void WholeUpgrade(benchmark::State& state) {
  sim::Script script;
  script.keep_upload = false;
  script.progress = sim::Reports({100});
  sim::DeviceSimulator device(script);
  const upgrade::UpgradeSettings settings{ImageFile(), "127.0.0.1", device.PortText(),
                                          "admin",     "tovel",     protocol::TARGET_IPC};
  for (auto _ : state) {
    QuietEvents events;
    if (upgrade::UpgradeThreadProc(settings, events) != 0)
      state.SkipWithError(events.failure.c_str());
  }
  bench::ReportThroughput(state, kFileSize);
}

BENCHMARK(RawStopAndWait)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WholeUpgrade)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ImageFile();
  const int status = bench::RunWithGoals(argc, argv, {{"WholeUpgrade", "RawStopAndWait", 0.8}});
  std::filesystem::remove(ImageFile());
  return status;
}
