// Peak memory of remote-upgrade-cli for a 16 MiB and a 1 GiB file: the file goes through one
// reused chunk buffer, so the two must stay within 1 MiB of each other.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/process.h"
#include "sim/device_simulator.h"

namespace {

// Runs the CLI for a file of `size` bytes and returns its peak resident set in KiB, or -1.
long PeakKiB(const char* cli, const std::string& port, std::int64_t size) {
  const std::filesystem::path file = bench::SparseFile(
      "remote-upgrade-peak-" + std::to_string(size) + ".bin", static_cast<std::uintmax_t>(size));
  const bench::ProcessResult run =
      bench::RunQuietly(cli, {"--ip", "127.0.0.1", "--port", port, "--no-reboot", file.string()});
  std::filesystem::remove(file);
  return run.status == 0 ? run.peak_kib : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cli = argc > 1 ? argv[1] : REMOTE_UPGRADE_CLI;
  sim::Script script;
  script.keep_upload = false;
  script.progress = sim::Reports({100});
  sim::DeviceSimulator device(script);

  const long small = PeakKiB(cli, device.PortText(), 16LL << 20);
  const long large = PeakKiB(cli, device.PortText(), 1LL << 30);
  if (small < 0 || large < 0) {
    std::fprintf(stderr, "cli_peak_memory: an upgrade failed\n");
    return 1;
  }
  const long difference = large - small;
  std::printf(
      "peak RSS: 16 MiB file %ld KiB, 1 GiB file %ld KiB, difference %ld KiB; "
      "goal within 1024 KiB: %s\n",
      small, large, difference, std::labs(difference) <= 1024 ? "met" : "NOT met");
  return std::labs(difference) <= 1024 ? 0 : 1;
}
