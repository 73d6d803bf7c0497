// device-sim: stand-in devices on the loopback range for trying the tool without hardware.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <set>

#include "remote_upgrade_version.h"
#include "sim/device_simulator.h"
#include "sim/fleet.h"
#include "sim/output.h"
#include "sim/printer.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
constexpr int kStandardOutput = 1;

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

// The line for an event, or nothing for one not worth a line.
std::string Line(const std::string& prefix, const sim::Event& event, bool verbose_data) {
  using Kind = sim::Event::Kind;
  const std::string head = prefix + "[" + std::to_string(event.connection) + "] ";
  switch (event.kind) {
    case Kind::kOpened:
      return head + "connection opened\n";
    case Kind::kClosedByPeer:
      return head + "closed by the tool\n";
    case Kind::kClosedByDevice:
      return head + "closed by the device\n";
    case Kind::kMessage:
      if (event.header.Code == protocol::CMD_UPGRADE_DATA && !verbose_data) return {};
      return head + Name(event.header.Code) + ", " + std::to_string(event.header.Length) +
             " payload bytes\n";
  }
  return {};
}

// "--fail DEVICES:STEP[:once]": devices as "3", "3,5" or "2-4" (device n is the n-th address).
struct FailSpec {
  std::set<std::size_t> devices;  // 1-based
  std::string step;
  bool once = false;
};

// Empty when `text` is a --fail for a fleet of `devices`, else what is wrong with it.
std::string ParseFail(const std::string& text, std::size_t devices, FailSpec& spec) {
  const std::string where = " in --fail " + text;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return "expected DEVICES:STEP[:once], e.g. 3:login" + where;
  std::string rest = text.substr(colon + 1);
  if (const auto second = rest.find(':'); second != std::string::npos) {
    if (rest.substr(second + 1) != "once") return "only ':once' may follow the step" + where;
    spec.once = true;
    rest.resize(second);
  }
  static const std::set<std::string> kSteps = {"login", "request",  "size",  "data",
                                               "start", "progress", "reboot"};
  if (!kSteps.count(rest)) {
    return "unknown step '" + rest + "' (login, request, size, data, start, progress, reboot)" +
           where;
  }
  if (spec.once && rest == "progress") {
    return "':once' goes with login, request, size, data, start and reboot, not with "
           "progress" +
           where;
  }
  spec.step = rest;
  if (colon == 0) return "no devices before the step" + where;
  std::stringstream list(text.substr(0, colon));
  for (std::string item; std::getline(list, item, ',');) {
    unsigned long first = 0;
    unsigned long last = 0;
    try {
      std::size_t used = 0;
      const auto dash = item.find('-');
      first = std::stoul(item, &used);
      last = first;
      if (dash != std::string::npos) {
        if (used != dash) return "bad device number" + where;
        last = std::stoul(item.substr(dash + 1), &used);
        if (used != item.size() - dash - 1) return "bad device number" + where;
      } else if (used != item.size()) {
        return "bad device number" + where;
      }
    } catch (const std::exception&) {
      return "bad device number" + where;
    }
    if (first < 1) return "device numbers start at 1" + where;
    if (last < first) return "a range runs from the lower number to the higher" + where;
    if (last > devices) {
      return "device " + std::to_string(last) + " is past --devices " + std::to_string(devices) +
             where;
    }
    for (unsigned long n = first; n <= last; ++n) spec.devices.insert(n);
  }
  if (spec.devices.empty()) return "no devices before the step" + where;
  return {};
}

// A device that fails at `step`: refuses the command (code 0x4001), or reports a progress
// value outside 0..100.
void Apply(const FailSpec& spec, sim::Script& script) {
  constexpr std::uint32_t kRefused = 0x4001;
  const int nth = spec.once ? 1 : 0;
  static const std::map<std::string, sim::Step> kByName = {
      {"login", sim::Step::kLogin},        {"request", sim::Step::kUpgradeRequest},
      {"size", sim::Step::kUpgradeSize},   {"data", sim::Step::kUpgradeData},
      {"start", sim::Step::kUpgradeStart}, {"reboot", sim::Step::kReboot}};
  if (spec.step == "progress") {
    // Half-way through, a value no device may report. (Not "once": the device has flashed.)
    script.progress = sim::Reports({0, 50, 101});
    return;
  }
  script.faults[kByName.at(spec.step)] = sim::Fault::Refuse(kRefused, nth);
}

constexpr int kUsage = 2;

int UsageError(const std::string& what) {
  std::cerr << "device-sim: " << what << "\nRun with --help for the options.\n";
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  sim::GuardStandardStreams();
  CLI::App app{"Simulated upgrade devices listening on the loopback range (127.0.0.x)"};
  app.option_defaults()->always_capture_default();
  int port = 6258;
  int interval_ms = 200;
  int step = 5;
  bool verbose = false;
  std::size_t devices = 1;
  std::int64_t rate = 0;
  int idle_limit_s = 60;
  std::vector<std::string> fails;
  app.add_option("--port", port, "TCP port to listen on (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--devices", devices,
                 "Number of devices: 127.0.0.1 to 127.0.0.N, all at the same port")
      ->check(CLI::Range(std::size_t{1}, sim::Fleet::kMaxDevices));
  app.add_option("--rate", rate, "Upload speed of each device in bytes per second (0: unlimited)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1} << 40));
  app.add_option("--fail", fails,
                 "Make devices fail at a step: DEVICES:STEP[:once], e.g. 3:login, 2,5:data, "
                 "4-6:progress; steps login, request, size, data, start, progress, reboot; "
                 "device n is the n-th address, up to --devices; ':once' fails only the first "
                 "time (not with progress); none by default")
      ->default_str("");  // not "[]"
  app.add_option("--progress-interval-ms", interval_ms, "Pause before each progress report")
      ->check(CLI::Range(0, 60000));
  app.add_option("--progress-step", step, "Percent between two progress reports")
      ->check(CLI::Range(1, 100));
  app.add_option("--idle-limit-s", idle_limit_s,
                 "Close a connection on which the tool sends nothing for this long")
      ->check(CLI::Range(1, 86400));
  app.add_flag("-v,--verbose", verbose, "Print every data chunk too");
  app.set_version_flag("--version", "device-sim " + std::string(remote_upgrade::kVersionText));
  app.footer(
      "Every device logs in with any user name and password, takes the upload, reports its "
      "progress and restarts when asked. device-sim prints one line per connection and "
      "message, and ends on Ctrl-C or SIGTERM. Exit codes: 0 ended by a signal, 1 cannot "
      "listen or start its threads, 2 usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    return UsageError(error.what());
  }

  sim::Script script;
  script.progress.clear();
  for (int value = 0; value < 100; value += step) script.progress.push_back({value});
  script.progress.push_back({100});
  script.progress_interval = std::chrono::milliseconds(interval_ms);
  script.keep_upload = false;
  script.keep_events = false;  // a device that runs for days keeps nothing that grows
  script.rate_bytes_per_s = rate;
  script.idle_limit = std::chrono::seconds(idle_limit_s);
  std::vector<sim::Script> scripts(devices, script);
  for (const std::string& text : fails) {
    FailSpec spec;
    if (const std::string wrong = ParseFail(text, devices, spec); !wrong.empty()) {
      return UsageError(wrong);
    }
    for (const std::size_t n : spec.devices) Apply(spec, scripts[n - 1]);
  }

  if (!net::StartNetworking()) {
    std::cerr << "device-sim: the socket library did not start\n";
    return 1;
  }
  sim::Printer printer(kStandardOutput);
  sim::Fleet fleet(std::move(scripts), static_cast<std::uint16_t>(port));
  if (fleet.OutOfThreads()) {
    std::cerr << "device-sim: the system would not start a thread for each of the " << devices
              << " devices (a limit on threads or memory is lower): ask for fewer --devices, "
                 "or raise the limit\n";
    return 1;
  }
  if (!fleet.Listening()) {
    std::cerr << "device-sim: cannot listen on " << sim::Fleet::AddressText(0) << ":" << port
              << (devices > 1 ? " to " + sim::Fleet::AddressText(devices - 1) : "") << "\n";
    return 1;
  }
  std::string listening = "device-sim listening on 127.0.0.1:" + fleet.PortText();
  if (devices > 1) {
    listening += " to " + sim::Fleet::AddressText(devices - 1) + ":" + fleet.PortText() + " (" +
                 std::to_string(devices) + " devices)";
  }
  printer.Print(listening + "\n");
  const bool prefixed = devices > 1;
  fleet.OnEvent([&printer, verbose, prefixed](std::size_t index, const sim::Event& event) {
    std::string line =
        Line(prefixed ? sim::Fleet::AddressText(index) + " " : std::string(), event, verbose);
    if (!line.empty()) printer.Print(std::move(line));
  });

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fleet.Stop();
  return 0;
}
