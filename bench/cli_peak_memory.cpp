// Peak memory of remote-upgrade-cli for a 16 MiB and a 1 GiB file: the file goes through one
// reused chunk buffer, so the two must stay within 1 MiB of each other.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/device_simulator.h"

extern char** environ;

namespace {

// Runs the CLI for a file of `size` bytes and returns its peak resident set in KiB, or -1.
long PeakKiB(const char* cli, const std::string& port, std::int64_t size) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("remote-upgrade-peak-" + std::to_string(size) + ".bin");
  std::ofstream(file, std::ios::binary).close();
  std::filesystem::resize_file(file, static_cast<std::uintmax_t>(size));  // sparse

  std::vector<std::string> args = {cli,  "--ip",        "127.0.0.1",  "--port",
                                   port, "--no-reboot", file.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Its progress lines are of no interest here.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  long peak = -1;
  const int spawned = posix_spawn(&pid, cli, &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      peak = usage.ru_maxrss;
    }
  }
  std::filesystem::remove(file);
  return peak;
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
