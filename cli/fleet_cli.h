// The command line's fleet mode: many devices in one command, at most --parallel at once, with
// a live view, retries where they are safe, and a JSON report. The batch itself is the core's
// (upgrade/fleet_batch.h); this only parses, shows and writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "upgrade/fleet_batch.h"

namespace CLI {
class App;
}

namespace cli {

struct FleetArgs {
  std::vector<std::string> ips;  // addresses and ranges, in the order given
  std::string devices_file;
  int parallel = 8;
  int retries = 0;
  std::string report;
};

// What every device shares, from the options of the single-device mode.
struct CommonArgs {
  std::string port;
  std::string user;  // both as they go on the wire
  std::string password;
  std::uint32_t target = protocol::TARGET_IPC;
  bool reboot = false;
  bool json = false;
  std::string file;  // UTF-8
};

// Adds --devices, --parallel, --retries and --report (--ip stays with the single mode).
void AddFleetOptions(CLI::App& app, FleetArgs& args);
// True when the command names more than one device, a range or a file, or asks for
// something that only a fleet has (--parallel, --retries, --report).
bool WantsFleet(const CLI::App& app, const FleetArgs& args);

struct FleetHooks {
  // Interrupts so far; by default Ctrl-C and SIGINT/SIGTERM (caught from the start of the
  // batch on). Tests count their own.
  std::function<int()> interrupts;
  std::chrono::milliseconds back_off{2000};
};

int RunFleet(const FleetArgs& args, const CommonArgs& common, Console console,
             const protocol::ClientLimits& limits, const FleetHooks& hooks);

}  // namespace cli
