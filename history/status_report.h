// Where each device of a list stands against an image, by every run the history holds: the
// sign-off a technician hands over, rendered the same by `remote-upgrade-cli status` and by the
// batch windows' export.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "history/device_state.h"
#include "upgrade/fleet_batch.h"

namespace history {

// One row per device, in the list's order, and who asked.
struct StatusRows {
  std::string image;   // as given: a file's name or a SHA-256
  std::string sha256;  // lowercase hex
  std::vector<upgrade::FleetDevice> devices;
  std::vector<DeviceState> states;  // one per device
  upgrade::ReportOrigin origin;
};

// This release, on this computer, run by this user.
upgrade::ReportOrigin CurrentOrigin();

// The device's port as a number (0 when the text is none), as the rows name it.
int StatusPort(const upgrade::FleetDevice& device);
// Seconds with three decimals, a point whatever the locale.
std::string StatusSeconds(double seconds);

// Fills `rows.states` from the history in `file`, opened read-only (a file not made yet is an
// empty history). False, and `error` naming the file, when it cannot be read.
bool ReadStates(const std::filesystem::path& file, StatusRows& rows, std::string& error);

// A JSON document: the image, one object per device, then tool_version, computer and user.
std::string StatusJson(const StatusRows& rows);
// CSV for spreadsheets (a byte-order mark, CRLF, no cell a formula): one row per device, the
// device's columns first, and on every row who made it. Not a device list: its `user` is who
// asked, never a login.
std::string StatusCsv(const StatusRows& rows);

}  // namespace history
