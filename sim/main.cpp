// device-sim: a stand-in device on 127.0.0.1 for trying the tool without hardware.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "remote_upgrade_version.h"
#include "sim/device_simulator.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

const char* Name(std::uint32_t code) {
  switch (code) {
    case protocol::CMD_LOGIN:
      return "login";
    case protocol::CMD_UPGRADE_REQUEST:
      return "upgrade-request";
    case protocol::CMD_UPGRADE_SIZE:
      return "upgrade-size";
    case protocol::CMD_UPGRADE_DATA:
      return "upgrade-data";
    case protocol::CMD_UPGRADE_START:
      return "upgrade-start";
    case protocol::CMD_REBOOT:
      return "reboot";
    default:
      return "unknown";
  }
}

void Print(const sim::Event& event, bool verbose_data) {
  using Kind = sim::Event::Kind;
  switch (event.kind) {
    case Kind::kOpened:
      std::printf("[%d] connection opened\n", event.connection);
      break;
    case Kind::kClosedByPeer:
      std::printf("[%d] closed by the tool\n", event.connection);
      break;
    case Kind::kClosedByDevice:
      std::printf("[%d] closed by the device\n", event.connection);
      break;
    case Kind::kMessage:
      if (event.header.Code == protocol::CMD_UPGRADE_DATA && !verbose_data) return;
      std::printf("[%d] %s, %d payload bytes\n", event.connection, Name(event.header.Code),
                  event.header.Length);
      break;
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A simulated upgrade device listening on 127.0.0.1"};
  int port = 6258;
  int interval_ms = 200;
  int step = 5;
  bool verbose = false;
  app.add_option("--port", port, "TCP port to listen on (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--progress-interval-ms", interval_ms, "Pause before each progress report")
      ->check(CLI::Range(0, 60000));
  app.add_option("--progress-step", step, "Percent between two progress reports")
      ->check(CLI::Range(1, 100));
  app.add_flag("-v,--verbose", verbose, "Print every data chunk too");
  app.set_version_flag("--version", "device-sim " + std::string(remote_upgrade::kVersionText));
  CLI11_PARSE(app, argc, argv);

  sim::Script script;
  script.progress.clear();
  for (int value = 0; value < 100; value += step) script.progress.push_back({value});
  script.progress.push_back({100});
  script.progress_interval = std::chrono::milliseconds(interval_ms);
  script.keep_upload = false;

  if (!net::StartNetworking()) {
    std::cerr << "device-sim: the socket library did not start\n";
    return 1;
  }
  sim::DeviceSimulator device(script, static_cast<std::uint16_t>(port));
  if (!device.Listening()) {
    std::cerr << "device-sim: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  device.OnEvent([verbose](const sim::Event& event) { Print(event, verbose); });
  std::printf("device-sim listening on 127.0.0.1:%u\n", device.Port());
  std::fflush(stdout);

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  device.Stop();
  return 0;
}
