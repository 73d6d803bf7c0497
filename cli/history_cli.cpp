#include "cli/history_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <system_error>

#include "cli/output.h"
#include "net/socket.h"
#include "net/utf8_text.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/text_formats.h"

namespace cli {
namespace {

// The words a record's outcome can be: the report's.
constexpr std::array<std::string_view, 6> kOutcomes = {"upgraded",    "failed",  "skipped",
                                                       "interrupted", "unknown", "not-started"};

struct HistoryOptions {
  std::string device;
  std::string image;
  std::vector<std::string> outcomes;
  std::string since;
  int limit = 0;
  bool latest = false;
  bool json = false;
  bool csv = false;
  std::string file;
};

int Usage(Console console, const std::string& what) {
  console.err << "remote-upgrade-cli history: " << what << "\n";
  return kUsage;
}

// Digits only, exactly `count` of them.
std::optional<int> Number(std::string_view text, std::size_t count) {
  if (text.size() != count) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string Cell(std::string_view text) {
  std::string cell = net::ValidUtf8(text);
  // One record to a line, for line-based tools and the device list's reader.
  for (char& c : cell)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return cell;
}

std::string CsvCell(std::string_view text) { return upgrade::CsvCell(Cell(text)); }

const char* Bool(bool value) { return value ? "true" : "false"; }

// "2026-01-05 09:14:03" of "2026-01-05T09:14:03.120Z".
std::string ShownTime(const std::string& iso) {
  if (iso.size() < 19 || iso[10] != 'T') return Cell(iso);
  return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

}  // namespace

std::optional<std::string> SinceTime(std::string_view text) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.remove_suffix(1);
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = Number(text.substr(0, 4), 4);
  const auto month = Number(text.substr(5, 2), 2);
  const auto day = Number(text.substr(8, 2), 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  if (text.size() > 10) {
    // "T09:14", "T09:14:03", "T09:14:03.120", or with a space for the T.
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const std::string_view clock = text.substr(11);
    if (clock.size() != 5 && clock.size() != 8 && clock.size() != 12) return std::nullopt;
    const auto h = Number(clock.substr(0, 2), 2);
    const auto m = Number(clock.substr(3, 2), 2);
    if (clock[2] != ':' || !h || !m || *h > 23 || *m > 59) return std::nullopt;
    hour = *h;
    minute = *m;
    if (clock.size() >= 8) {
      const auto s = Number(clock.substr(6, 2), 2);
      if (clock[5] != ':' || !s || *s > 59) return std::nullopt;
      second = *s;
    }
    if (clock.size() == 12) {
      const auto ms = Number(clock.substr(9, 3), 3);
      if (clock[8] != '.' || !ms) return std::nullopt;
      millisecond = *ms;
    }
  }
  char normal[32];
  std::snprintf(normal, sizeof normal, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", *year, *month, *day,
                hour, minute, second, millisecond);
  return normal;
}

namespace {

constexpr std::size_t kColumns = 7;

// A line of the table before its columns are known: its cells one after another in one string,
// and each one's width on a terminal. Compact, since a long history is held whole until the
// widest cell of each column is known.
struct TableRow {
  std::string text;
  std::array<std::uint32_t, kColumns> ends{};
  std::array<int, kColumns> widths{};

  explicit TableRow(const std::array<std::string_view, kColumns>& cells) {
    for (std::size_t i = 0; i < kColumns; ++i) {
      text += cells[i];
      ends[i] = static_cast<std::uint32_t>(text.size());
      widths[i] = DisplayColumns(cells[i]);
    }
  }
  std::string_view Cell(std::size_t i) const {
    const std::uint32_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(start, ends[i] - start);
  }
};

TableRow TableRowOf(const history::Record& record) {
  const std::string device = Cell(record.address) + ":" + std::to_string(record.port);
  const std::string attempts = std::to_string(record.attempts);
  const std::string started = ShownTime(record.started);
  const std::string target = Cell(record.target);
  const std::string outcome = Cell(record.outcome);
  const std::string image = Cell(record.image);
  const std::string message = Cell(record.message.value_or(""));
  return TableRow({started, device, target, outcome, attempts, image, message});
}

// The rows under a header, each column as wide as its widest cell on a terminal, handed to
// `write_out` a large piece at a time.
template <typename Rows>
void FormatTable(const Rows& rows, const std::function<void(const std::string&)>& write_out) {
  const TableRow header(
      {"STARTED (UTC)", "DEVICE", "TARGET", "OUTCOME", "ATTEMPTS", "IMAGE", "MESSAGE"});
  std::array<int, kColumns> widths = header.widths;
  for (const TableRow& row : rows)
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], row.widths[i]);
  constexpr std::size_t kAttempts = 4;  // a number: aligned on the right, below its heading
  std::string table;
  auto write = [&](const TableRow& row, bool numbers_right) {
    if (table.size() >= (1 << 16)) {
      write_out(table);
      table.clear();
    }
    const std::size_t start = table.size();
    for (std::size_t i = 0; i < kColumns; ++i) {
      const auto padding = static_cast<std::size_t>(widths[i] - row.widths[i]);
      if (i > 0) table += "  ";
      const bool right = numbers_right && i == kAttempts;
      if (right) table.append(padding, ' ');
      table += row.Cell(i);
      if (!right && i + 1 < kColumns) table.append(padding, ' ');
    }
    while (table.size() > start && table.back() == ' ') table.pop_back();
    table += '\n';
  };
  write(header, false);
  for (const TableRow& row : rows) write(row, true);
  write_out(table);
}

void AppendJsonText(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : net::ValidUtf8(text)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The shortest text that reads back as the same number.
std::string NumberText(double value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

const char kCsvHeader[] =
    "address,port,target,started,ended,frontend,version,image,size,sha256,outcome,message,"
    "detail,attempts,upload_seconds,restart_requested,restarted\n";

void AppendJsonLine(std::string& out, const history::Record& record) {
  auto field = [&](const char* name) {
    out += out.empty() || out.back() == '\n' ? "{\"" : ",\"";
    out += name;
    out += "\":";
  };
  auto text = [&](const char* name, std::string_view value) {
    field(name);
    AppendJsonText(out, value);
  };
  auto optional = [&](const char* name, const std::optional<std::string>& value) {
    field(name);
    if (value)
      AppendJsonText(out, *value);
    else
      out += "null";
  };
  auto number = [&](const char* name, const std::string& value) {
    field(name);
    out += value;
  };
  text("started", record.started);
  text("ended", record.ended);
  text("frontend", record.frontend);
  text("version", record.version);
  text("address", record.address);
  number("port", std::to_string(record.port));
  text("target", record.target);
  text("image", record.image);
  number("size", std::to_string(record.size));
  text("sha256", record.sha256);
  text("outcome", record.outcome);
  optional("message", record.message);
  optional("detail", record.detail);
  number("attempts", std::to_string(record.attempts));
  number("upload_seconds", NumberText(record.upload_seconds));
  number("restart_requested", Bool(record.restart_requested));
  number("restarted", Bool(record.restarted));
  out += "}\n";
}

void AppendCsvRow(std::string& out, const history::Record& record) {
  const std::array<std::string, 17> cells = {CsvCell(record.address),
                                             std::to_string(record.port),
                                             CsvCell(record.target),
                                             CsvCell(record.started),
                                             CsvCell(record.ended),
                                             CsvCell(record.frontend),
                                             CsvCell(record.version),
                                             CsvCell(record.image),
                                             std::to_string(record.size),
                                             CsvCell(record.sha256),
                                             CsvCell(record.outcome),
                                             CsvCell(record.message.value_or("")),
                                             CsvCell(record.detail.value_or("")),
                                             std::to_string(record.attempts),
                                             NumberText(record.upload_seconds),
                                             Bool(record.restart_requested),
                                             Bool(record.restarted)};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += cells[i];
  }
  out += '\n';
}

}  // namespace

std::string HistoryTable(const std::vector<history::Record>& records) {
  std::vector<TableRow> rows;
  rows.reserve(records.size());
  for (const history::Record& record : records) rows.push_back(TableRowOf(record));
  std::string table;
  FormatTable(rows, [&](const std::string& piece) { table += piece; });
  return table;
}

std::string HistoryJsonLines(const std::vector<history::Record>& records) {
  std::string lines;
  for (const history::Record& record : records) AppendJsonLine(lines, record);
  return lines;
}

std::string HistoryCsv(const std::vector<history::Record>& records) {
  std::string csv = kCsvHeader;
  for (const history::Record& record : records) AppendCsvRow(csv, record);
  return csv;
}

int RunHistoryCommand(const std::vector<std::string>& args, Console console) {
  HistoryOptions options;
  CLI::App app{"Shows the upgrade history, newest first."};
  app.name("remote-upgrade-cli history");
  app.add_option("--device", options.device, "Only this device: ADDRESS or ADDRESS:PORT");
  app.add_option("--image", options.image,
                 "Only this image: its file name (as given, or the last part of the path "
                 "given) or its SHA-256");
  app.add_option("--outcome", options.outcomes,
                 "Only these outcomes (give it again, or separate with commas): upgraded, "
                 "failed, skipped, interrupted, unknown, not-started")
      ->delimiter(',');
  app.add_option("--since", options.since,
                 "Only attempts started from this UTC date or time on: 2026-01-05, "
                 "2026-01-05T09:14, 2026-01-05T09:14:03Z");
  app.add_option("--limit", options.limit, "At most this many records")->check(CLI::PositiveNumber);
  app.add_flag("--latest", options.latest,
               "Each device's latest record only, before --outcome and --limit apply (with "
               "--image: what each device last had of that image)");
  auto* json = app.add_flag("--json", options.json, "One JSON object per line");
  auto* csv = app.add_flag("--csv", options.csv,
                           "CSV with a header, starting with address,port,target (--devices "
                           "takes it as a device list)");
  json->excludes(csv);
  app.add_option("--history", options.file,
                 "The history file (default: REMOTE_UPGRADE_HISTORY, else the user's own)");
  if (const std::optional<int> ended = ParseArguments(app, args, console)) return *ended;

  history::Filter filter;
  if (!options.device.empty()) {
    const auto colon = options.device.find(':');
    filter.address = options.device.substr(0, colon);
    if (!net::ParseIpv4(*filter.address))
      return Usage(console, "--device: not ADDRESS or ADDRESS:PORT: " + options.device);
    if (colon != std::string::npos) {
      const auto port = net::ParsePort(std::string_view(options.device).substr(colon + 1));
      if (!port || *port == 0)
        return Usage(console, "--device: not a port from 1 to 65535: " + options.device);
      filter.port = *port;
    }
  }
  if (!options.image.empty()) filter.image = options.image;
  for (const std::string& outcome : options.outcomes) {
    if (std::find(kOutcomes.begin(), kOutcomes.end(), outcome) == kOutcomes.end())
      return Usage(console, "--outcome: not an outcome: " + outcome +
                                " (upgraded, failed, skipped, interrupted, unknown, not-started)");
  }
  if (!options.since.empty()) {
    filter.since = SinceTime(options.since);
    if (!filter.since)
      return Usage(console, "--since: not a date or time like 2026-01-05 or 2026-01-05T09:14: " +
                                options.since);
  }
  if (!options.latest) {
    filter.outcomes = options.outcomes;
    if (options.limit > 0) filter.limit = options.limit;
  }

  const std::filesystem::path file =
      options.file.empty() ? history::DefaultFile() : net::PathFromUtf8(options.file);
  if (file.empty()) {
    console.err << "remote-upgrade-cli history: no history file: no folder for the user's data "
                   "was found; set REMOTE_UPGRADE_HISTORY or give --history FILE\n";
    return kFailed;
  }
  // Each record as it comes from the database: a long history is never held twice over.
  std::string text = options.csv ? kCsvHeader : "";
  std::deque<TableRow> rows;  // never moved as it grows
  auto flush = [&] {
    console.out << text;
    text.clear();
  };
  std::set<std::pair<std::string, int>> seen;  // the devices --latest has had
  int kept = 0;
  auto take = [&](const history::Record& record) {
    if (options.latest) {
      if (!seen.emplace(record.address, record.port).second) return;
      if (!options.outcomes.empty() && std::find(options.outcomes.begin(), options.outcomes.end(),
                                                 record.outcome) == options.outcomes.end())
        return;
      if (options.limit > 0 && kept >= options.limit) return;
    }
    ++kept;
    if (options.json) {
      AppendJsonLine(text, record);
    } else if (options.csv) {
      AppendCsvRow(text, record);
    } else {
      rows.push_back(TableRowOf(record));
      return;
    }
    if (text.size() >= (1 << 16)) flush();
  };

  std::error_code failure;
  // No history yet is an empty one; looking must not make the file.
  if (std::filesystem::exists(file, failure)) {
    std::string error;
    std::unique_ptr<history::Store> store = history::Store::Open(file, error);
    if (!store || !store->Query(filter, take, error)) {
      console.err << "remote-upgrade-cli history: " << error << "\n";
      return kFailed;
    }
  } else if (failure) {
    console.err << "remote-upgrade-cli history: " << net::PathToUtf8(file) << ": "
                << failure.message() << "\n";
    return kFailed;
  }
  if (!options.json && !options.csv)
    FormatTable(rows, [&](const std::string& piece) { console.out << piece; });
  console.out << text << std::flush;
  return console.out ? kSucceeded : kFailed;
}

}  // namespace cli
