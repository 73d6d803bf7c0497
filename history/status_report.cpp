/*
 * Looks up what the history says of each listed device against one image, then renders the result
 * as JSON or as CSV. The caller fills in the devices, the image's digest and the origin, and
 * ReadStates adds the states. Both renderers then walk devices and states by the same index
 * without comparing their sizes, so ReadStates has to succeed first, and the device list must not
 * change after it.
 */
#include "history/status_report.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "net/socket.h"
#include "net/who_runs.h"
#include "remote_upgrade_version.h"
#include "upgrade/csv.h"
#include "upgrade/fleet_report.h"

namespace history {
namespace {

using nlohmann::ordered_json;

// Empty text becomes JSON null, so a reader can tell "nothing known" from a value.
ordered_json OrNull(const std::string& text) {
  return text.empty() ? ordered_json() : ordered_json(text);
}

// Here only an absent value becomes null: a present but empty string stays "".
ordered_json OrNull(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json();
}

}  // namespace

upgrade::ReportOrigin CurrentOrigin() {
  const net::Runner runner = net::WhoRuns();
  return {std::string(remote_upgrade::kVersion), runner.computer, runner.user};
}

// The lookup key and both renderings take the port from here, so they agree: "06258" and "6258"
// both give 6258.
int StatusPort(const upgrade::FleetDevice& device) {
  return net::ParsePort(device.port).value_or(0);
}

// 12.3456 gives "12.346" and 5 gives "5.000".
std::string StatusSeconds(double seconds) {
  char text[32];
  const auto written =
      std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
  // to_chars writes no terminating zero, so the length comes from the end pointer it returns.
  return std::string(text, written.ptr);
}

bool ReadStates(const std::filesystem::path& file, StatusRows& rows, std::string& error) {
  const std::unique_ptr<Store> store = Store::OpenReadOnly(file, error);
  if (!store) return false;
  // Built in the list's order, which is what ties states[i] to devices[i] later.
  std::vector<DeviceKey> keys;
  for (const upgrade::FleetDevice& device : rows.devices)
    keys.push_back({device.address, StatusPort(device), upgrade::TargetName(device.target)});
  std::optional<std::vector<DeviceState>> states = StatesOf(*store, keys, rows.sha256, error);
  if (!states) return false;
  // Assigned only once everything was read: on failure `rows.states` keeps what it had.
  rows.states = std::move(*states);
  return true;
}

std::string StatusJson(const StatusRows& rows) {
  ordered_json devices = ordered_json::array();
  for (std::size_t i = 0; i < rows.devices.size(); ++i) {
    const upgrade::FleetDevice& device = rows.devices[i];
    const DeviceState& state = rows.states[i];
    // returned_after is rounded to milliseconds but stays a number, so 12.3456 shows as 12.346 and
    // 12.5 without the padding the CSV gives it. The keys come out in the order written here, as
    // ordered_json keeps it.
    devices.push_back({
        {"address", device.address},
        {"port", StatusPort(device)},
        {"target", upgrade::TargetName(device.target)},
        {"state", StateName(state.state)},
        {"image", OrNull(state.image)},
        {"sha256", OrNull(state.sha256)},
        {"since", OrNull(state.since)},
        {"upgraded_at", OrNull(state.upgraded_at)},
        {"restarted_at", OrNull(state.restarted_at)},
        {"returned_after", state.returned_after
                               ? ordered_json(std::round(*state.returned_after * 1000) / 1000)
                               : ordered_json()},
        {"attempts", state.attempts},
        {"message", OrNull(state.message)},
        {"detail", OrNull(state.detail)},
    });
  }
  const ordered_json json = {
      {"image", {{"name", rows.image}, {"sha256", rows.sha256}}},
      {"devices", devices},
      {"tool_version", OrNull(rows.origin.tool_version)},
      {"computer", OrNull(rows.origin.computer)},
      {"user", OrNull(rows.origin.user)},
  };
  // A file name that is not UTF-8 shows its stray bytes as U+FFFD instead of stopping the dump.
  return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string StatusCsv(const StatusRows& rows) {
  using upgrade::CsvCell;
  std::string text(upgrade::kCsvByteOrderMark);
  text +=
      "address,port,target,state,image,sha256,since,upgraded_at,restarted_at,returned_after,"
      "attempts,message,detail,tool_version,computer,user";
  text += upgrade::kCsvLineEnd;
  // On every row: a row cut out of the sheet still says who made it.
  const std::string origin = CsvCell(rows.origin.tool_version) + ',' +
                             CsvCell(rows.origin.computer) + ',' + CsvCell(rows.origin.user);
  for (std::size_t i = 0; i < rows.devices.size(); ++i) {
    const upgrade::FleetDevice& device = rows.devices[i];
    const DeviceState& state = rows.states[i];
    // The cells must follow the header's order: thirteen of the device's own, then the three in
    // `origin`. An absent message, detail or returned_after leaves its cell empty, so the later
    // columns stay in place.
    text += CsvCell(device.address) + ',' + std::to_string(StatusPort(device)) + ',' +
            upgrade::TargetName(device.target) + ',' + std::string(StateName(state.state)) + ',' +
            CsvCell(state.image) + ',' + CsvCell(state.sha256) + ',' + CsvCell(state.since) + ',' +
            CsvCell(state.upgraded_at) + ',' + CsvCell(state.restarted_at) + ',' +
            (state.returned_after ? StatusSeconds(*state.returned_after) : "") + ',' +
            std::to_string(state.attempts) + ',' + CsvCell(state.message.value_or("")) + ',' +
            CsvCell(state.detail.value_or("")) + ',' + origin;
    text += upgrade::kCsvLineEnd;
  }
  return text;
}

}  // namespace history
