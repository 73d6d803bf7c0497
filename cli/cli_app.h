// remote-upgrade-cli: one upgrade from the command line, for technicians who script them.
// The same run as the window, with its messages; only the way of showing them differs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "protocol/device_client.h"

namespace cli {

enum ExitStatus { kSucceeded = 0, kFailed = 1, kUsage = 2 };

// Where the program reads and writes, and whether each end is a person at a terminal.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool in_is_terminal = false;
  bool err_is_terminal = false;
};

struct FleetHooks;

// Parses `args` (without the program name), runs one upgrade (or a fleet of them) and returns
// the exit status.
int RunCli(const std::vector<std::string>& args, Console console,
           const protocol::ClientLimits& limits = protocol::kDefaultLimits);
int RunCli(const std::vector<std::string>& args, Console console,
           const protocol::ClientLimits& limits, const FleetHooks& hooks);

// `text` as a JSON string literal, quotes included. Non-ASCII UTF-8 passes unchanged.
std::string JsonString(const std::string& text);

}  // namespace cli
