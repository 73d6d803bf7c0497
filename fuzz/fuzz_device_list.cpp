// The fleet's text inputs: an --ip value (an address or a range of its last part) and a CSV
// device list. The same bytes go to both. Whatever they give back must be something the upgrade
// can use as it stands: an address and a port that the single-device parsers accept, a port
// that is not 0, login fields that fit, and an error that says where it is. A list that parses
// must parse again, to the same devices, once written back out with every cell quoted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/socket.h"
#include "upgrade/device_list.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The line number after "<name> line " at the start of `text`, or 0.
std::size_t LineNumber(std::string_view text, std::string_view name) {
  const std::string lead = std::string(name) + " line ";
  if (!StartsWith(text, lead)) return 0;
  text.remove_prefix(lead.size());
  std::size_t number = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 9) {
    number = number * 10 + static_cast<std::size_t>(text[digits] - '0');
    ++digits;
  }
  return digits == 0 ? 0 : number;
}

// Line `number` (from 1) of `text`, split at '\n' as the parser splits it.
std::string_view Line(std::string_view text, std::size_t number) {
  for (std::size_t i = 1; i < number; ++i) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  return text.substr(0, text.find('\n'));
}

bool UsablePort(const std::string& text) {
  const auto port = net::ParsePort(text);
  return port && *port != 0;
}

void CheckRange(std::string_view text) {
  const upgrade::AddressRange range = upgrade::ExpandAddress(text);
  if (!range.error.empty()) {
    Check(range.addresses.empty());
    return;
  }
  Check(!range.addresses.empty() && range.addresses.size() <= 256);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    Check(range.addresses.size() == 1 && range.addresses[0] == text);
    return;
  }
  // Consecutive addresses under the given prefix, from the first number to the last one.
  const std::string_view prefix = text.substr(0, text.rfind('.', dash) + 1);
  int previous = -1;
  for (const std::string& address : range.addresses) {
    const auto parsed = net::ParseIpv4(address);
    Check(parsed.has_value());
    Check(StartsWith(address, prefix));
    const int part = (*parsed)[3];
    Check(address.substr(prefix.size()) == std::to_string(part));
    Check(previous < 0 || part == previous + 1);
    previous = part;
  }
  Check(
      StartsWith(text.substr(prefix.size()), range.addresses.front().substr(prefix.size()) + "-"));
  // The end is either the last part alone or the whole last address.
  const std::string_view end = text.substr(dash + 1);
  Check(end == range.addresses.back().substr(prefix.size()) || end == range.addresses.back());

  // A range never names a device twice.
  upgrade::DeviceList list;
  for (const std::string& address : range.addresses) {
    list.devices.push_back({address, "6258", "admin", "tovel", protocol::TARGET_IPC});
    list.origins.push_back("--ip");
  }
  Check(upgrade::FindDuplicate(list).empty());
}

std::string Quoted(const std::string& cell) {
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void CheckCsv(std::string_view text) {
  static const upgrade::DeviceDefaults kDefaults{"6258", "admin", "tovel", protocol::TARGET_IPC};
  static const std::string kName = "devices.csv";
  const upgrade::DeviceList list = upgrade::ParseDeviceCsv(text, kDefaults, kName);
  Check(list.devices.size() == list.origins.size());

  // The parser drops a byte-order mark but counts lines the same way with or without it.
  const std::size_t lines =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (!list.error.empty()) {
    Check(list.devices.empty());
    Check(StartsWith(list.error, kName));
    if (list.error != kName + ": no devices listed" &&
        !StartsWith(list.error, kName + ": no header row")) {
      const std::size_t number = LineNumber(list.error, kName);
      Check(number >= 1 && number <= lines);
    }
    return;
  }
  Check(!list.devices.empty());

  std::size_t previous_line = 0;
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    const upgrade::FleetDevice& device = list.devices[i];
    Check(net::ParseIpv4(device.address).has_value());
    Check(UsablePort(device.port));
    Check(device.user.size() < protocol::LOGIN_FIELD_SIZE);
    Check(device.password.size() < protocol::LOGIN_FIELD_SIZE);
    Check(device.target == protocol::TARGET_IPC || device.target == protocol::TARGET_DSP);
    // Each device comes from a line, in order, that holds its address; a range's devices share
    // their line, which holds the range: their first three parts and a dash.
    const std::size_t number = LineNumber(list.origins[i], kName);
    Check(list.origins[i] == kName + " line " + std::to_string(number));
    Check(number >= previous_line && number <= lines);
    const std::string_view line = Line(text, number);
    const bool ranged = line.find(device.address.substr(0, device.address.rfind('.') + 1)) !=
                            std::string_view::npos &&
                        line.find('-') != std::string_view::npos;
    Check(line.find(device.address) != std::string_view::npos || ranged);
    Check(number > previous_line || ranged);
    previous_line = number;
  }

  // FindDuplicate against the plain pairwise comparison.
  bool twice = false;
  for (std::size_t i = 0; i < list.devices.size() && !twice; ++i) {
    for (std::size_t k = i + 1; k < list.devices.size() && !twice; ++k) {
      twice = list.devices[i].address == list.devices[k].address &&
              *net::ParsePort(list.devices[i].port) == *net::ParsePort(list.devices[k].port);
    }
  }
  Check(upgrade::FindDuplicate(list).empty() != twice);

  // Written back out and read again: the same devices.
  std::string again = "address,port,user,password,target\n";
  for (const upgrade::FleetDevice& device : list.devices) {
    again += Quoted(device.address) + "," + Quoted(device.port) + "," + Quoted(device.user) + "," +
             Quoted(device.password) + "," +
             (device.target == protocol::TARGET_DSP ? "dsp" : "ipc") + "\n";
  }
  const upgrade::DeviceList reread = upgrade::ParseDeviceCsv(again, kDefaults, kName);
  Check(reread.error.empty() && reread.devices.size() == list.devices.size());
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    const upgrade::FleetDevice& a = list.devices[i];
    const upgrade::FleetDevice& b = reread.devices[i];
    Check(a.address == b.address && a.port == b.port && a.user == b.user &&
          a.password == b.password && a.target == b.target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRange(text);
  CheckCsv(text);
  return 0;
}
