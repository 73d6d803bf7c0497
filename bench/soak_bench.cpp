// 2,000 whole upgrades in one process, one after another, against device-sim running as a
// process of its own (so that only the tool's own resources are counted here). Open
// descriptors, threads and resident memory must be back where they were after the first run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "upgrade/upgrade_run.h"

namespace {

constexpr int kRuns = 2000;

class QuietEvents : public upgrade::UpgradeEvents {
 public:
  void UploadProgress(int) override {}
  void UpgradeProgress(int) override {}
  void RunFailed(const upgrade::RunFailure& failure) override { message = failure.message; }
  bool AskRestart() override { return restart; }
  void RunEnded() override {}
  bool restart = false;
  std::string message;
};

// A field of /proc/self/status, in its own unit (kB for memory).
long Status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

struct Figures {
  int descriptors;
  long threads;
  long rss_kb;
};

Figures Now() { return {net::OpenDescriptorCount(), Status("Threads"), Status("VmRSS")}; }

}  // namespace

int main(int argc, char** argv) {
  const std::string sim = argc > 1 ? argv[1] : REMOTE_UPGRADE_DEVICE_SIM;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("remote-upgrade-soak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto image = folder / "image.bin";
  {
    std::ofstream out(image, std::ios::binary);
    const std::vector<char> bytes(100000, 'x');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto log = folder / "sim.log";
  const auto pid_file = folder / "sim.pid";
  // Every tenth run restarts the device, and the next begins at once: the device stays rather
  // than go away for the time a real one takes to boot.
  const std::string start = "'" + sim +
                            "' --port 0 --progress-interval-ms 0 --progress-step 50 "
                            "--restart-seconds 0 >'" +
                            log.string() + "' 2>&1 & echo $! >'" + pid_file.string() + "'";
  if (std::system(start.c_str()) != 0) return 1;
  std::string port;
  for (int i = 0; i < 100 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    const auto colon = line.rfind(':');
    if (line.find("listening") != std::string::npos && colon != std::string::npos)
      port = line.substr(colon + 1);
  }
  std::string pid;
  std::ifstream(pid_file) >> pid;
  int status = 0;
  if (port.empty()) {
    std::printf("soak: device-sim did not start\n");
    status = 1;
  } else {
    const upgrade::UpgradeSettings settings{image,   "127.0.0.1", port,
                                            "admin", "tovel",     protocol::TARGET_IPC};
    auto run = [&](int n) {
      QuietEvents events;
      events.restart = n % 10 == 0;  // every tenth run restarts, on a third connection
      if (upgrade::UpgradeThreadProc(settings, events) != 0) {
        std::printf("soak: run %d failed: %s\n", n, events.message.c_str());
        return false;
      }
      return true;
    };
    // The first run settles what lives for the process (the socket library, allocator pools).
    if (!run(0)) status = 1;
    const Figures before = Now();
    const auto started = std::chrono::steady_clock::now();
    int failed = 0;
    for (int n = 1; n <= kRuns; ++n) failed += run(n) ? 0 : 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Figures after = Now();
    // Resident memory may move by a page or two of allocator state; a leak of even 100 bytes
    // a run would show as 200 kB.
    const bool met = failed == 0 && after.descriptors == before.descriptors &&
                     after.threads == before.threads && after.rss_kb - before.rss_kb < 200;
    std::printf(
        "soak: %d upgrades in %.1f s, %d failed; descriptors %d -> %d, threads %ld -> %ld, "
        "resident memory %ld kB -> %ld kB: %s\n",
        kRuns, seconds, failed, before.descriptors, after.descriptors, before.threads,
        after.threads, before.rss_kb, after.rss_kb, met ? "back to start" : "NOT back to start");
    if (!met) status = 1;
  }
  if (!pid.empty()) std::system(("kill " + pid).c_str());
  std::filesystem::remove_all(folder);
  return status;
}
