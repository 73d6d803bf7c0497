// The devices of a fleet: addresses and ranges as the command line and the windows take them,
// and the rows of a CSV file. Pure text in, devices or the first thing wrong out; nothing is
// sent anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/fleet_batch.h"

namespace upgrade {

// The command line's values, taken by every device whose own cell is empty.
struct DeviceDefaults {
  std::string port;
  // Both already as they go on the wire; a cell of the file is UTF-8 and converted here.
  std::string user;
  std::string password;
  std::uint32_t target = protocol::TARGET_IPC;
};

// Which of a device's values its own row gave; the others came from the defaults.
struct OwnValues {
  bool port = false;
  bool user = false;
  bool password = false;
  bool target = false;
};

struct DeviceList {
  std::vector<FleetDevice> devices;
  std::vector<std::string> origins;  // where each device was given, for messages
  std::vector<OwnValues> own;        // one per device, for a front end whose defaults change
  std::string error;                 // empty when every device is good
};

// More than any real fleet's list: a larger file is refused before it is read.
inline constexpr std::uintmax_t kMaxDeviceListBytes = 4 << 20;

// A device list's bytes into `text`, or why they cannot be had (naming the file as `name`):
// only a regular file of a sane size is read, never a device that gives bytes for ever or a
// FIFO that gives none, and only text: a file with a NUL byte (the history's database, an image)
// is refused by name before any of it is echoed.
std::string ReadDeviceListFile(const std::filesystem::path& path, const std::string& name,
                               std::string& text);

// The addresses and ranges in a field or a command line's value, separated by commas,
// semicolons, spaces, tabs or line ends.
std::vector<std::string> SplitAddresses(std::string_view text);

// "ipc" or "dsp" in any case.
std::optional<std::uint32_t> ParseTarget(std::string_view text);

// Said of a device list in another encoding (Chinese spreadsheet programs save GBK), in both
// languages of its users.
inline constexpr std::string_view kNotUtf8 =
    "not UTF-8 text: save the list as UTF-8 (in Excel: Save As, \"CSV UTF-8\"; in a text editor: "
    "encoding UTF-8) / 设备列表不是 UTF-8 编码：请另存为 UTF-8（Excel：另存为“CSV UTF-8”；"
    "文本编辑器：编码选 UTF-8）";

// "127.0.0.5" gives one address; "127.0.0.10-20" and "127.0.0.10-127.0.0.20" the addresses
// 127.0.0.10 to 127.0.0.20.
struct AddressRange {
  std::vector<std::string> addresses;
  std::string error;
};
AddressRange ExpandAddress(std::string_view text);

// A CSV file: a header row naming the columns (address required; port, user, password,
// target optional; in any order, any case; the upgrade history's other columns, as `history
// --csv` writes them, are allowed and ignored), then one device per row. The cells are separated
// by commas, or by semicolons when the header row is; empty cells at the header's end are
// ignored, and so are empty cells up to its width at a row's end. Blank lines and lines
// starting with '#' are skipped, a UTF-8 byte-order mark is dropped. Cells may be quoted with
// "..." (a doubled "" inside is one "), so that a password may hold a comma. `name` prefixes
// every error, with the line it is on.
DeviceList ParseDeviceCsv(std::string_view text, const DeviceDefaults& defaults,
                          const std::string& name);

// The first device that appears twice (same address and port), as an error text naming both
// places; or empty.
std::string FindDuplicate(const DeviceList& list);

}  // namespace upgrade
