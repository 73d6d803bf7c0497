// device-sim: stand-in devices on the loopback range for trying the tool without hardware.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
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

// Milliseconds as seconds with at least one decimal and no more than it takes: "3.0", "2.25".
std::string SecondsText(std::chrono::milliseconds time) {
  std::string decimals = std::to_string(1000 + time.count() % 1000).substr(1);
  while (decimals.size() > 1 && decimals.back() == '0') decimals.pop_back();
  return std::to_string(time.count() / 1000) + "." + decimals;
}

std::string RestartText(const sim::Event& event) {
  switch (event.restart) {
    case sim::Restart::kAwayAndBack:
      return "restarting: away for " + SecondsText(event.away) + " s";
    case sim::Restart::kAwayForGood:
      return "restarting: away for good";
    case sim::Restart::kStays:
      return "acknowledged the restart and stays";
  }
  return {};
}

// The line for an event of the device at `address`, or nothing for one not worth a line.
// Only a fleet's lines begin with the address, but a restart and a return always do: they are
// about the device, not one of its connections.
std::string Line(const std::string& address, bool prefixed, const sim::Event& event,
                 bool verbose_data) {
  using Kind = sim::Event::Kind;
  const std::string head =
      (prefixed ? address + " " : std::string()) + "[" + std::to_string(event.connection) + "] ";
  switch (event.kind) {
    case Kind::kRestarting:
      return address + " " + RestartText(event) + "\n";
    case Kind::kBack:
      return address + " back: listening again\n";
    case Kind::kOpened:
      return head + "connection opened\n";
    case Kind::kClosedByPeer:
      return head + "closed by the tool\n";
    case Kind::kClosedByDevice:
      return head + "closed by the device\n";
    case Kind::kMessage:
      if (event.header.Code == protocol::CMD_UPGRADE_DATA && !verbose_data) return {};
      // Which board the image is for, as the tool asked: a drive reads it here.
      if (event.header.Code == protocol::CMD_UPGRADE_REQUEST && event.payload.size() > 4)
        return head + Name(event.header.Code) + ", " + std::to_string(event.header.Length) +
               " payload bytes, target " +
               (event.payload[4] == protocol::TARGET_DSP ? "dsp" : "ipc") + "\n";
      return head + Name(event.header.Code) + ", " + std::to_string(event.header.Length) +
             " payload bytes\n";
  }
  return {};
}

constexpr int kMaxSeconds = 86400;

// Seconds as a decimal ("2.5", "3", "0") from 0 to a day, to the millisecond; nothing for
// anything else, a negative time included.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text) {
  double seconds = -1;
  const char* end = text.data() + text.size();
  const auto [used, error] = std::from_chars(text.data(), end, seconds);
  // The negated test also turns away "nan".
  if (error != std::errc() || used != end || !(seconds >= 0 && seconds <= kMaxSeconds)) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// DEVICES as --fail and --apply-seconds take them, for a fleet of `devices`: "3", "3,5" or
// "2-4" (device n is the n-th address), or "P%", a share of the fleet (Fleet::InShare), which
// may be no device at all. Empty when they are valid, else what is wrong; `before` is what
// follows them, `where` the option as given.
std::string ParseDevices(const std::string& text, std::size_t devices, const std::string& before,
                         const std::string& where, std::set<std::size_t>& chosen) {
  if (text.empty()) return "no devices before " + before + where;
  if (text.back() == '%') {
    const std::string digits = text.substr(0, text.size() - 1);
    int percent = -1;
    const char* end = digits.data() + digits.size();
    const auto [used, error] = std::from_chars(digits.data(), end, percent);
    if (digits.empty() || error != std::errc() || used != end || percent < 0 || percent > 100) {
      return "a share of the devices is a whole percentage from 0% to 100%" + where;
    }
    for (std::size_t index = 0; index < devices; ++index) {
      if (sim::Fleet::InShare(index, percent)) chosen.insert(index + 1);
    }
    return {};
  }
  std::stringstream list(text);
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
    for (unsigned long n = first; n <= last; ++n) chosen.insert(n);
  }
  if (chosen.empty()) return "no devices before " + before + where;
  return {};
}

// "--fail DEVICES:STEP[:once]".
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
  static const std::set<std::string> kSteps = {"login",    "request", "size",   "data",   "start",
                                               "progress", "reboot",  "return", "restart"};
  if (!kSteps.count(rest)) {
    return "unknown step '" + rest +
           "' (login, request, size, data, start, progress, reboot, return, restart)" + where;
  }
  // What happens once and for all: a device flashes once, restarts once for the tool.
  if (spec.once && (rest == "progress" || rest == "return" || rest == "restart")) {
    return "':once' goes with login, request, size, data, start and reboot, not with "
           "progress, return or restart" +
           where;
  }
  spec.step = rest;
  return ParseDevices(text.substr(0, colon), devices, "the step", where, spec.devices);
}

// A device that fails at `step`: refuses the command (code 0x4001), reports a progress value
// outside 0..100, never comes back from its restart, or never goes away for it. False when
// the device was told the opposite of the last two already.
bool Apply(const FailSpec& spec, sim::Script& script) {
  constexpr std::uint32_t kRefused = 0x4001;
  const int nth = spec.once ? 1 : 0;
  static const std::map<std::string, sim::Step> kByName = {
      {"login", sim::Step::kLogin},        {"request", sim::Step::kUpgradeRequest},
      {"size", sim::Step::kUpgradeSize},   {"data", sim::Step::kUpgradeData},
      {"start", sim::Step::kUpgradeStart}, {"reboot", sim::Step::kReboot}};
  if (spec.step == "progress") {
    // Half-way through, a value no device may report. (Not "once": the device has flashed.)
    script.progress = sim::Reports({0, 50, 101});
    return true;
  }
  if (spec.step == "return" || spec.step == "restart") {
    const sim::Restart restart =
        spec.step == "return" ? sim::Restart::kAwayForGood : sim::Restart::kStays;
    if (script.restart != sim::Restart::kAwayAndBack && script.restart != restart) return false;
    script.restart = restart;
    return true;
  }
  script.faults[kByName.at(spec.step)] = sim::Fault::Refuse(kRefused, nth);
  return true;
}

// "--apply-seconds [DEVICES:]SECONDS"; no devices means every device.
struct ApplySpec {
  std::set<std::size_t> devices;  // 1-based
  std::chrono::milliseconds time{0};
};

// Empty when `text` is an --apply-seconds for a fleet of `devices`, else what is wrong with it.
std::string ParseApply(const std::string& text, std::size_t devices, ApplySpec& spec) {
  const std::string where = " in --apply-seconds " + text;
  const auto colon = text.find(':');
  const std::string seconds = colon == std::string::npos ? text : text.substr(colon + 1);
  const auto time = ParseSeconds(seconds);
  if (!time) {
    return "expected [DEVICES:]SECONDS, seconds from 0 to " + std::to_string(kMaxSeconds) +
           ", e.g. 2.5 or 3,5:10," + where;
  }
  spec.time = *time;
  if (colon == std::string::npos) return {};
  return ParseDevices(text.substr(0, colon), devices, "the time", where, spec.devices);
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
  std::string restart_seconds = "3";  // a device's usual time to boot, and long enough to see
  std::vector<std::string> fails;
  std::vector<std::string> apply_times;
  app.add_option("--port", port, "TCP port to listen on (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--devices", devices,
                 "Number of devices: 127.0.0.1 to 127.0.0.N, all at the same port")
      ->check(CLI::Range(std::size_t{1}, sim::Fleet::kMaxDevices));
  app.add_option("--rate", rate, "Upload speed of each device in bytes per second (0: unlimited)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1} << 40));
  app.add_option("--fail", fails,
                 "Make devices fail at a step: DEVICES:STEP[:once], e.g. 3:login, 2,5:data, "
                 "4-6:progress, 30%:start; steps login, request, size, data, start (refused "
                 "with code 0x4001), progress (reports 101 half-way), reboot (the restart "
                 "command refused), return (goes away for its restart and never comes back), "
                 "restart (acknowledges the restart command and never goes away); device n is "
                 "the n-th address, up to --devices; P% is a share of the devices, P a whole "
                 "number from 0 to 100, spread evenly and the same on every run: device n "
                 "fails when floor(n*P/100) > floor((n-1)*P/100), so 30% of 10 are devices 4, "
                 "7 and 10; ':once' fails only the first time (not with progress, return or "
                 "restart); none by default")
      ->default_str("");  // not "[]"
  app.add_option("--progress-interval-ms", interval_ms, "Pause before each progress report")
      ->check(CLI::Range(0, 60000));
  app.add_option("--progress-step", step, "Percent between two progress reports")
      ->check(CLI::Range(1, 100));
  app.add_option("--apply-seconds", apply_times,
                 "Seconds from the start command's reply to the report of 100, with the "
                 "reports spread evenly over them: SECONDS for every device, DEVICES:SECONDS "
                 "(DEVICES as in --fail) for some, whatever the order; a decimal, e.g. 2.5 or "
                 "3,5:10; may be repeated. Without it a device pauses --progress-interval-ms "
                 "before each report")
      ->default_str("");
  app.add_option("--restart-seconds", restart_seconds,
                 "How long a device is away once it has acknowledged a restart command: it "
                 "closes every connection and refuses connects, then listens again at its "
                 "address and port; a decimal, e.g. 0.5; 0: it stays, as if it had not "
                 "restarted");
  app.add_option("--idle-limit-s", idle_limit_s,
                 "Close a connection on which the tool sends nothing for this long")
      ->check(CLI::Range(1, 86400));
  app.add_flag("-v,--verbose", verbose, "Print every data chunk too");
  app.set_version_flag("--version", "device-sim " + std::string(remote_upgrade::kVersionText));
  app.footer(
      "Every device logs in with any user name and password, takes the upload, reports its "
      "progress and restarts when asked. device-sim prints one line per connection and "
      "message, and one for each restart and return, and ends on Ctrl-C or SIGTERM. Exit codes: 0 "
      "ended by a signal, 1 cannot "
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
  const auto restart_away = ParseSeconds(restart_seconds);
  if (!restart_away) {
    return UsageError("expected seconds from 0 to " + std::to_string(kMaxSeconds) +
                      ", e.g. 0.5, in --restart-seconds " + restart_seconds);
  }
  script.restart_away = *restart_away;
  std::vector<ApplySpec> apply_specs;
  for (const std::string& text : apply_times) {
    ApplySpec spec;
    if (const std::string wrong = ParseApply(text, devices, spec); !wrong.empty()) {
      return UsageError(wrong);
    }
    if (spec.devices.empty()) script.apply_time = spec.time;
    apply_specs.push_back(std::move(spec));
  }
  std::vector<sim::Script> scripts(devices, script);
  // A device's own time wins over the one for all, in whichever order they were given.
  for (const ApplySpec& spec : apply_specs) {
    for (const std::size_t n : spec.devices) scripts[n - 1].apply_time = spec.time;
  }
  for (const std::string& text : fails) {
    FailSpec spec;
    if (const std::string wrong = ParseFail(text, devices, spec); !wrong.empty()) {
      return UsageError(wrong);
    }
    for (const std::size_t n : spec.devices) {
      if (!Apply(spec, scripts[n - 1])) {
        return UsageError("device " + std::to_string(n) +
                          " cannot both never come back (return) and never go away (restart)" +
                          " in --fail " + text);
      }
    }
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
    std::string line = Line(sim::Fleet::AddressText(index), prefixed, event, verbose);
    if (!line.empty()) printer.Print(std::move(line));
  });

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fleet.Stop();
  return 0;
}
