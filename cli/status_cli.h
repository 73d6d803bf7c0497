// remote-upgrade-cli status: where each device of a list stands against an image, by every run
// the history holds (history/device_state.h): the sign-off a technician hands over, and the
// question "done?" for a script (its exit status).
#pragma once

#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "history/device_state.h"
#include "upgrade/fleet_batch.h"

namespace cli {

// `args` are the ones after the word "status". Exit status 0 when every device listed is
// running or restarted; 1 otherwise, or when the history cannot be read; 2 for a usage error.
int RunStatusCommand(const std::vector<std::string>& args, Console console);

// One row per device, in the list's order, and who asked, as the command writes them.
struct StatusRows {
  std::string image;   // as given: a file's name or a SHA-256
  std::string sha256;  // lowercase hex
  std::vector<upgrade::FleetDevice> devices;
  std::vector<history::DeviceState> states;  // one per device
  upgrade::ReportOrigin origin;
};

// A JSON document: the image, one object per device, then tool_version, computer and user.
std::string StatusJson(const StatusRows& rows);
// CSV for spreadsheets (a byte-order mark, CRLF, no cell a formula): one row per device, the
// device's columns first, and on every row who made it. Not a device list: its `user` is who
// asked, never a login.
std::string StatusCsv(const StatusRows& rows);

}  // namespace cli
