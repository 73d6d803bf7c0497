// The fleet mode of remote-upgrade-cli against simulated devices on 127.0.0.x, in two runs:
//  1. 64 devices, each limited to 4 MiB/s, a 16 MiB image, --parallel 16: the ideal is four
//     rounds of one device's upload; the batch must take at most 1.1 times that.
//  2. 1,000 devices, a 64 KiB image, --parallel 64: every device upgraded, the CLI's peak
//     memory at most 16 MiB + 1 MiB per parallel device, and the simulated devices' threads
//     and descriptors back to where they were (finished connections are reaped as they end).
//     The same batch then runs inside this process through the core, whose threads and
//     descriptors must come back to where they started too.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"
#include "net/socket.h"
#include "sim/fleet.h"
#include "upgrade/fleet_batch.h"

namespace {

namespace fs = std::filesystem;

using bench::RunQuietly;
using bench::SparseFile;

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

sim::Script Device(std::int64_t rate) {
  sim::Script script;
  script.keep_upload = false;
  script.keep_events = false;
  script.progress = sim::Reports({0, 50, 100});
  script.rate_bytes_per_s = rate;
  return script;
}

bool Rounds(const char* cli) {
  constexpr int kDevices = 64;
  constexpr int kParallel = 16;
  constexpr std::int64_t kRate = 4 << 20;
  constexpr std::int64_t kImage = 16 << 20;
  sim::Fleet fleet(std::vector<sim::Script>(kDevices, Device(kRate)));
  if (!fleet.Listening()) {
    std::fprintf(stderr, "fleet_bench: the simulated devices cannot listen\n");
    return false;
  }
  const fs::path image = SparseFile("remote-upgrade-fleet-16m.bin", kImage);
  const bench::ProcessResult result =
      RunQuietly(cli, {"--ip", "127.0.0.1-64", "--port", fleet.PortText(), "--no-reboot",
                       "--parallel", std::to_string(kParallel), image.string()});
  fs::remove(image);
  const double one_device = static_cast<double>(kImage) / kRate;
  const double ideal = one_device * ((kDevices + kParallel - 1) / kParallel);
  const bool met = result.status == 0 && result.seconds <= 1.1 * ideal;
  std::printf(
      "64 devices at 4 MiB/s, 16 MiB image, --parallel 16: exit %d, %.2f s = %.3f x ideal "
      "(%.1f s: 4 rounds of %.1f s), aggregate %.1f MiB/s; goal at most 1.1 x: %s\n",
      result.status, result.seconds, result.seconds / ideal, ideal, one_device,
      static_cast<double>(kImage) * kDevices / result.seconds / (1 << 20), met ? "met" : "NOT met");
  return met;
}

bool Thousand(const char* cli) {
  constexpr std::size_t kDevices = 1000;
  constexpr int kParallel = 64;
  sim::Fleet fleet(std::vector<sim::Script>(kDevices, Device(0)));
  if (!fleet.Listening()) {
    std::fprintf(stderr, "fleet_bench: the simulated devices cannot listen\n");
    return false;
  }
  const fs::path image = SparseFile("remote-upgrade-fleet-64k.bin", 64 << 10);
  const fs::path list = fs::temp_directory_path() / "remote-upgrade-fleet-1000.csv";
  {
    std::ofstream out(list);
    out << "address\n";
    for (std::size_t i = 0; i < kDevices; ++i) out << sim::Fleet::AddressText(i) << "\n";
  }
  const fs::path report = fs::temp_directory_path() / "remote-upgrade-fleet-1000.json";

  const int threads_before = ThreadCount();
  const int fds_before = net::OpenDescriptorCount();
  const bench::ProcessResult result = RunQuietly(
      cli, {"--devices", list.string(), "--port", fleet.PortText(), "--no-reboot", "--parallel",
            std::to_string(kParallel), "--report", report.string(), image.string()});
  // The devices reap their last connections within a fraction of a second.
  for (int i = 0;
       i < 40 && (ThreadCount() != threads_before || net::OpenDescriptorCount() != fds_before);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int sim_threads_after = ThreadCount();
  const int sim_fds_after = net::OpenDescriptorCount();

  // The same batch through the core, in this process.
  std::vector<upgrade::FleetDevice> devices;
  for (std::size_t i = 0; i < kDevices; ++i) {
    devices.push_back(
        {sim::Fleet::AddressText(i), fleet.PortText(), "admin", "tovel", protocol::TARGET_IPC});
  }
  const auto info = upgrade::InspectImage(image);
  upgrade::FleetOptions options;
  options.parallel = kParallel;
  int core_upgraded = -1;
  if (info) {
    upgrade::FleetBatch batch(devices, *info, options);
    batch.Run();
    core_upgraded = batch.Report().Counts().upgraded;
  }
  for (int i = 0;
       i < 40 && (ThreadCount() != threads_before || net::OpenDescriptorCount() != fds_before);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int core_threads_after = ThreadCount();
  const int core_fds_after = net::OpenDescriptorCount();
  fs::remove(image);
  fs::remove(list);
  fs::remove(report);

  const long limit_kib = (16 + kParallel) * 1024L;
  const bool met = result.status == 0 && result.peak_kib >= 0 && result.peak_kib <= limit_kib &&
                   sim_threads_after == threads_before && sim_fds_after == fds_before &&
                   core_upgraded == static_cast<int>(kDevices) &&
                   core_threads_after == threads_before && core_fds_after == fds_before;
  std::printf(
      "1000 devices, 64 KiB image, --parallel 64: CLI exit %d in %.2f s, peak RSS %ld KiB "
      "(limit %ld KiB); device side threads %d -> %d, descriptors %d -> %d; in-process batch "
      "%d upgraded, threads %d -> %d, descriptors %d -> %d; goal: %s\n",
      result.status, result.seconds, result.peak_kib, limit_kib, threads_before, sim_threads_after,
      fds_before, sim_fds_after, core_upgraded, threads_before, core_threads_after, fds_before,
      core_fds_after, met ? "met" : "NOT met");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cli = argc > 1 ? argv[1] : REMOTE_UPGRADE_CLI;
  // 1,000 listening devices and the CLI's connections need more than the usual 1,024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
    files.rlim_cur = std::min<rlim_t>(8192, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const bool rounds = Rounds(cli);
  const bool thousand = Thousand(cli);
  return rounds && thousand ? 0 : 1;
}
