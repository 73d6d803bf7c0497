#include "upgrade/device_list.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "net/login_text.h"
#include "net/socket.h"
#include "net/utf8_text.h"
#include "upgrade/csv.h"
#include "upgrade/upgrade_defaults.h"

namespace upgrade {
namespace {

// A stray carriage return counts as space too (a file saved twice through text-mode tools).
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The cells of one line; nothing and an error text for a quote left open or text after one.
std::optional<std::vector<std::string>> SplitCells(std::string_view line, char separator,
                                                   std::string& error) {
  std::vector<std::string> cells;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string cell;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) {
          error = "a quoted cell is not closed (a cell cannot span lines)";
          return std::nullopt;
        }
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell += line[i++];
      }
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] != separator) {
        error = "text after a quoted cell";
        return std::nullopt;
      }
    } else {
      const auto comma = line.find(separator, i);
      const auto end = comma == std::string_view::npos ? line.size() : comma;
      const std::string_view raw = Trim(line.substr(i, end - i));
      if (raw.find('"') != std::string_view::npos) {
        error = "a quote inside an unquoted cell (quote the whole cell)";
        return std::nullopt;
      }
      cell = raw;
      i = end;
    }
    cells.push_back(std::string(CsvCellValue(cell)));
    if (i >= line.size()) return cells;
    ++i;  // the separator
  }
}

// Spreadsheets set to a language that writes decimal commas save CSV with semicolons: the
// header row, which is plain names, says which one the file uses.
char SeparatorOf(std::string_view header) {
  const auto comma = header.find(',');
  const auto semicolon = header.find(';');
  return semicolon < comma ? ';' : ',';
}

const std::set<std::string> kColumns = {"address", "port", "user", "password", "target"};
// The upgrade history's other columns (`history --csv`): known, and left unread, so that the
// history's CSV runs again as a device list.
const std::set<std::string> kHistoryColumns = {"started",
                                               "ended",
                                               "frontend",
                                               "version",
                                               "image",
                                               "size",
                                               "sha256",
                                               "outcome",
                                               "message",
                                               "detail",
                                               "attempts",
                                               "upload_seconds",
                                               "restart_requested",
                                               "restarted",
                                               "returned",
                                               "return_seconds",
                                               "state",
                                               "cause",
                                               "cause_values"};

}  // namespace

std::string ReadDeviceListFile(const std::filesystem::path& path, const std::string& name,
                               std::string& text) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return "cannot read " + name + ": no such file";
  }
  if (!std::filesystem::is_regular_file(status)) {
    return name + " is not a regular file (a device list is a CSV file)";
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxDeviceListBytes) {
    return name + " is larger than a device list can be (" +
           std::to_string(kMaxDeviceListBytes >> 20) + " MiB)";
  }
  std::ifstream in(path, std::ios::binary);
  text.assign(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad() || !in.is_open()) return "cannot read " + name;
  // No text of a list holds a NUL byte; a database, an image or a list saved as UTF-16 does.
  if (text.find('\0') != std::string::npos) {
    text.clear();
    return name + " is not a text file (a device list is a CSV file)";
  }
  return {};
}

std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  for (const char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

std::optional<std::uint32_t> ParseTarget(std::string_view text) {
  const std::string name = Lower(text);
  if (name == "ipc") return protocol::TARGET_IPC;
  if (name == "dsp") return protocol::TARGET_DSP;
  return std::nullopt;
}

AddressRange ExpandAddress(std::string_view text) {
  const auto dot = text.rfind('.', text.find('-'));
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!net::ParseIpv4(text)) return {{}, "not a dotted IPv4 address: " + std::string(text)};
    return {{std::string(text)}, {}};
  }
  const std::string bad =
      "not an address or a range like 127.0.0.10-20 or 127.0.0.10-127.0.0.20: " + std::string(text);
  if (dot == std::string_view::npos || dash < dot) return {{}, bad};
  const std::string prefix(text.substr(0, dot + 1));
  const std::string first(text.substr(dot + 1, dash - dot - 1));
  std::string last(text.substr(dash + 1));
  // A whole address at the end too: the same first three parts, so it is still one range of
  // the last part.
  if (last.find('.') != std::string::npos) {
    if (last.compare(0, prefix.size(), prefix) != 0 || !net::ParseIpv4(last)) {
      return {{}, "a range's two ends must share their first three parts: " + std::string(text)};
    }
    last.erase(0, prefix.size());
  }
  const auto from = net::ParseIpv4(prefix + first);
  const auto to = net::ParseIpv4(prefix + last);
  if (!from || !to) return {{}, bad};
  if ((*to)[3] < (*from)[3]) return {{}, "the range runs backwards: " + std::string(text)};
  AddressRange range;
  for (int part = (*from)[3]; part <= (*to)[3]; ++part) {
    range.addresses.push_back(prefix + std::to_string(part));
  }
  return range;
}

DeviceList ParseDeviceCsv(std::string_view text, const DeviceDefaults& defaults,
                          const std::string& name) {
  DeviceList list;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::map<std::string, std::size_t> columns;  // name -> position
  std::size_t width = 0;                       // the header's cells, empty ones at its end included
  char separator = ',';
  bool have_header = false;
  int number = 0;
  auto fail = [&](const std::string& what) {
    list.devices.clear();
    list.origins.clear();
    list.own.clear();
    list.error = name + " line " + std::to_string(number) + ": " + what;
    return list;
  };
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty() || Trim(line).front() == '#') continue;
    if (!net::IsUtf8(line)) return fail(std::string(kNotUtf8));
    if (!have_header) separator = SeparatorOf(line);
    std::string error;
    auto cells = SplitCells(line, separator, error);
    if (!cells) return fail(error);

    if (!have_header) {
      // A spreadsheet saves the empty columns right of the table as empty cells.
      width = cells->size();
      while (!cells->empty() && cells->back().empty()) cells->pop_back();
      for (std::size_t i = 0; i < cells->size(); ++i) {
        const std::string column = Lower((*cells)[i]);
        if (!kColumns.count(column) && !kHistoryColumns.count(column)) {
          return fail("unknown column '" + (*cells)[i] +
                      "' (the columns are address, port, user, password, target)");
        }
        if (!columns.emplace(column, i).second) return fail("column '" + column + "' twice");
      }
      if (!columns.count("address")) return fail("the header row has no 'address' column");
      have_header = true;
      continue;
    }

    while (cells->size() > columns.size() && cells->size() <= width && cells->back().empty()) {
      cells->pop_back();
    }
    if (cells->size() != columns.size()) {
      return fail(std::to_string(cells->size()) + " cells where the header has " +
                  std::to_string(columns.size()));
    }
    auto cell = [&](const char* column) -> std::string {
      const auto found = columns.find(column);
      return found == columns.end() ? std::string() : (*cells)[found->second];
    };
    // In a row that does not follow its header, any cell may hold the password: where the file
    // has passwords, a bad cell is named by its column, never repeated.
    auto quoted = [&](const char* column) {
      if (!columns.count("password")) return "'" + cell(column) + "'";
      return "column " + std::to_string(columns.at(column) + 1) + " (" + column + ")";
    };
    FleetDevice device;
    device.address = cell("address");
    if (device.address.empty()) return fail("the address is empty");
    // A range, as --ip takes it: one device per address, each with the row's other cells.
    std::vector<std::string> addresses{device.address};
    if (device.address.find('-') != std::string::npos) {
      AddressRange range = ExpandAddress(device.address);
      if (!range.error.empty()) {
        // Where the file has passwords the cell is not repeated, and the range's own fault
        // would repeat it.
        return fail(columns.count("password") ? quoted("address") + " is not an address or a range"
                                              : range.error);
      }
      addresses = std::move(range.addresses);
    } else if (!net::ParseIpv4(device.address)) {
      return fail(quoted("address") + " is not a dotted IPv4 address");
    }
    device.port = cell("port").empty() ? defaults.port : cell("port");
    // Port 0 is nobody's, as on the command line: every upgrade to it could only fail.
    const std::optional<std::string> port = PortText(device.port);
    if (!port) {
      return fail((cell("port").empty() ? "'" + device.port + "'" : quoted("port")) +
                  " is not a port from 1 to 65535");
    }
    device.port = *port;  // "06258" names the device as "6258" does
    // Converted and checked as the command line's are, so that a file accepts what it does.
    const auto login_text = [&](const std::string& column, const std::string& label,
                                const std::string& fallback, std::string& bytes) {
      if (cell(column.c_str()).empty()) {
        bytes = fallback;
        return std::string();
      }
      net::LoginText text = net::EncodeLoginText(cell(column.c_str()));
      bytes = std::move(text.bytes);
      return text.error == net::LoginTextError::kNone
                 ? std::string()
                 : label + ": " + std::string(net::DescribeLoginTextError(text.error));
    };
    if (std::string error = login_text("user", "the user name", defaults.user, device.user);
        !error.empty()) {
      return fail(error);
    }
    if (std::string error =
            login_text("password", "the password", defaults.password, device.password);
        !error.empty()) {
      return fail(error);
    }
    const std::string target = cell("target");
    if (target.empty()) {
      device.target = defaults.target;
    } else if (const auto parsed = ParseTarget(target)) {
      device.target = *parsed;
    } else {
      return fail((columns.count("password") ? quoted("target") : "target " + quoted("target")) +
                  " is neither ipc nor dsp");
    }
    const OwnValues own{!cell("port").empty(), !cell("user").empty(), !cell("password").empty(),
                        !target.empty()};
    for (std::string& address : addresses) {
      device.address = std::move(address);
      list.devices.push_back(device);
      list.origins.push_back(name + " line " + std::to_string(number));
      list.own.push_back(own);
    }
  }
  if (!have_header) {
    list.error = name + ": no header row (the first row names the columns, e.g. address,port)";
  } else if (list.devices.empty()) {
    list.error = name + ": no devices listed";
  }
  return list;
}

std::string FindDuplicate(const DeviceList& list) {
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    const FleetDevice& device = list.devices[i];
    // "06258" and "6258" are one port.
    const std::string key = device.address + ":" + std::to_string(*net::ParsePort(device.port));
    const auto [first, added] = seen.emplace(key, i);
    if (!added) {
      return "the device " + key + " is listed twice (" + list.origins[first->second] + ", " +
             list.origins[i] + ")";
    }
  }
  return {};
}

}  // namespace upgrade
