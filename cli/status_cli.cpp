/*
 * Reports where each listed device stands against one image, going by the history file.
 * RunStatusCommand parses the arguments, turns the image into a SHA-256, collects the devices and
 * puts both into a StatusRows; ReadStates works on those rows, so it has to come after them. The
 * result goes out as JSON, CSV or the table from StatusTable. Errors go to the console's error
 * stream, and the exit status tells a usage error from a failure.
 */
#include "cli/status_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "cli/batch_cli.h"
#include "cli/console.h"
#include "cli/output.h"
#include "history/history.h"
#include "history/history_text.h"
#include "history/status_report.h"
#include "net/sha256.h"
#include "net/socket.h"
#include "net/utf8_text.h"
#include "upgrade/device_list.h"
#include "upgrade/fleet_report.h"
#include "upgrade/upgrade_defaults.h"

namespace cli {
namespace {

// The values set here apply when an option is absent; port and target are themselves fallbacks for
// devices whose list gives none.
struct StatusOptions {
  std::string image;
  std::vector<std::string> ips;
  std::string devices_file;
  std::string port{upgrade::kDefaultPort};
  std::string target = "ipc";
  bool json = false;
  bool csv = false;
  std::string history;
};

int Usage(Console console, const std::string& what) {
  console.err << "remote-upgrade-cli status: " << Printable(what) << "\n";
  return kUsage;
}

// The table for people: a row per device, its times in the computer's zone.
std::string StatusTable(const history::StatusRows& rows) {
  history::TimeText shown(false, true);
  std::vector<std::vector<std::string>> table = {{"DEVICE", "TARGET", "STATE", "SINCE", "UPGRADED",
                                                  "RESTARTED", "BACK AFTER", "ATTEMPTS",
                                                  "MESSAGE"}};
  for (std::size_t i = 0; i < rows.devices.size(); ++i) {
    const upgrade::FleetDevice& device = rows.devices[i];
    // states is indexed like devices, so the two must agree in length and order.
    const history::DeviceState& state = rows.states[i];
    // An empty time leaves its cell blank instead of reaching the formatter.
    const auto time = [&](const std::string& iso) { return iso.empty() ? "" : shown(iso); };
    table.push_back(
        {history::ShownText(device.address) + ":" + std::to_string(history::StatusPort(device)),
         upgrade::TargetName(device.target), std::string(StateName(state.state)), time(state.since),
         time(state.upgraded_at), time(state.restarted_at),
         state.returned_after ? history::StatusSeconds(*state.returned_after) + " s" : "",
         std::to_string(state.attempts), history::ShownText(state.message.value_or(""))});
  }
  // The header is a row of the table too, so it counts towards the widths, and front() exists even
  // with no devices.
  std::vector<int> widths(table.front().size(), 0);
  for (const auto& row : table)
    for (std::size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], DisplayColumns(row[c]));
  std::string text;
  for (const auto& row : table) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      line += row[c];
      // Padding goes by display columns, not bytes. ATTEMPTS takes 8 columns, so a cell "2" under
      // it gets 7 spaces; the widest cell gets none, so the count is never negative.
      line.append(static_cast<std::size_t>(widths[c] - DisplayColumns(row[c])), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  const auto name = [](const std::string& value) { return value.empty() ? "-" : value; };
  text += "tool_version " + name(rows.origin.tool_version) + ", computer " +
          history::ShownText(name(rows.origin.computer)) + ", user " +
          history::ShownText(name(rows.origin.user)) + "\n";
  return text;
}

}  // namespace

int RunStatusCommand(const std::vector<std::string>& args, Console console) {
  StatusOptions options;
  CLI::App app{"Where each listed device stands against an image, by every run in the history."};
  app.name("remote-upgrade-cli status");
  app.add_option("IMAGE", options.image, "The image: its FILE (hashed) or its SHA-256")->required();
  app.add_option("--ip", options.ips,
                 "Device address, dotted IPv4; give it again, or a range of the last part "
                 "(127.0.0.10-20 or 127.0.0.10-127.0.0.20)")
      ->check([](const std::string& text) { return upgrade::ExpandAddress(text).error; });
  app.add_option("--devices", options.devices_file,
                 "CSV file of devices, as an upgrade takes it (the history's CSV too)");
  app.add_option("--port", options.port, "Device TCP port, where the list gives none")
      ->capture_default_str()
      ->check([](const std::string& text) {
        const auto port = net::ParsePort(text);
        return port && upgrade::kPort.Holds(*port) ? std::string()
                                                   : "not a port from 1 to 65535: " + text;
      });
  app.add_option("--target", options.target, "Target, ipc or dsp, where the list gives none")
      ->capture_default_str()
      ->check([](const std::string& text) {
        return upgrade::ParseTarget(text) ? std::string() : "neither ipc nor dsp: " + text;
      });
  auto* json = app.add_flag("--json", options.json, "One JSON document");
  auto* csv = app.add_flag("--csv", options.csv,
                           "CSV for spreadsheets, starting with address,port,target and ending "
                           "with tool_version,computer,user on every row");
  // Giving both is a parse error, so the choice of format below meets at most one of the two.
  json->excludes(csv);
  app.add_option("--history", options.history,
                 "The history file (default: REMOTE_UPGRADE_HISTORY, else the user's own)");
  app.footer(
      "Exit status: 0 when every device is running or restarted, 1 otherwise (or when the "
      "history cannot be read), 2 for a usage error. States: running, restarted, "
      "awaiting-restart, unverified, did-not-restart, not-back, failed, interrupted, unknown, "
      "other-image, never.");
  // A value means that parsing has settled the run, and it becomes the exit status.
  if (const std::optional<int> ended = ParseArguments(app, args, console)) return *ended;

  history::StatusRows rows;
  rows.image = options.image;
  // Hex is tried first, so an argument that reads as a digest is not looked up as a file. Both
  // ways end in ToHex, which gives the hash one spelling.
  if (const auto digest = net::FromHex(options.image)) {
    rows.sha256 = net::ToHex(*digest);
  } else if (const auto digest = net::Sha256OfFile(net::PathFromUtf8(options.image))) {
    rows.sha256 = net::ToHex(*digest);
  } else {
    return Usage(console, "no image file to read, and not a SHA-256: " + options.image);
  }
  FleetArgs fleet;
  fleet.ips = options.ips;
  fleet.devices_file = options.devices_file;
  // The check on --target has run by now, so a given value parses; the default does not pass
  // through that check and must stay a name ParseTarget knows.
  DeviceList list =
      CollectDevices(fleet, {options.port, {}, {}, *upgrade::ParseTarget(options.target)});
  if (!list.error.empty()) return Usage(console, list.error);
  rows.devices = std::move(list.devices);

  const std::filesystem::path file =
      options.history.empty() ? history::DefaultFile() : net::PathFromUtf8(options.history);
  if (file.empty()) {
    console.err << "remote-upgrade-cli status: no history file: no folder for the user's data "
                   "was found; set REMOTE_UPGRADE_HISTORY or give --history FILE\n";
    return kFailed;
  }
  std::string error;
  if (!history::ReadStates(file, rows, error)) {
    console.err << "remote-upgrade-cli status: " << Printable(error) << "\n";
    return kFailed;
  }
  rows.origin = history::CurrentOrigin();

  // The byte mode belongs to the process's standard output, so it is set only when the CSV goes
  // there and not to another stream the caller gave.
  if (options.csv && &console.out == &std::cout) StandardOutputAsBytes();
  console.out << (options.json  ? history::StatusJson(rows)
                  : options.csv ? history::StatusCsv(rows)
                                : StatusTable(rows))
              << std::flush;
  // Checked after the flush, when a failed write shows in the stream's state; a report that could
  // not be written must not exit as a success.
  if (!console.out) return kFailed;
  // One device for which RunsIt is false is enough for kFailed, even if nine others out of ten
  // pass.
  const bool done = std::all_of(rows.states.begin(), rows.states.end(),
                                [](const history::DeviceState& s) { return RunsIt(s.state); });
  return done ? kSucceeded : kFailed;
}

}  // namespace cli
