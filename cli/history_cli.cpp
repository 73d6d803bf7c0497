#include "cli/history_cli.h"

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <system_error>

#include "cli/output.h"
#include "net/socket.h"
#include "net/utf8_text.h"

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

std::string CsvCell(std::string_view text) {
  std::string cell = Cell(text);
  if (cell.find_first_of(",\"") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Number(double value) { return nlohmann::json(value).dump(); }

const char* Bool(bool value) { return value ? "true" : "false"; }

// "2026-01-05 09:14:03" of "2026-01-05T09:14:03.120Z".
std::string ShownTime(const std::string& iso) {
  if (iso.size() < 19 || iso[10] != 'T') return Cell(iso);
  return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

// Each device's latest record, in the order given (newest first).
std::vector<history::Record> LatestOfEachDevice(std::vector<history::Record> records) {
  std::set<std::pair<std::string, int>> seen;
  std::vector<history::Record> latest;
  for (history::Record& record : records)
    if (seen.emplace(record.address, record.port).second) latest.push_back(std::move(record));
  return latest;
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

std::string HistoryTable(const std::vector<history::Record>& records) {
  using Row = std::array<std::string, 7>;
  std::vector<Row> rows;
  rows.reserve(records.size() + 1);
  rows.push_back({"STARTED (UTC)", "DEVICE", "TARGET", "OUTCOME", "ATTEMPTS", "IMAGE", "MESSAGE"});
  for (const history::Record& record : records) {
    rows.push_back({ShownTime(record.started),
                    Cell(record.address) + ":" + std::to_string(record.port), Cell(record.target),
                    Cell(record.outcome), std::to_string(record.attempts), Cell(record.image),
                    Cell(record.message.value_or(""))});
  }
  std::array<int, 7> widths{};
  for (const Row& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], DisplayColumns(row[i]));
  constexpr std::size_t kAttempts = 4;  // a number: aligned on the right
  std::string table;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string padding(static_cast<std::size_t>(widths[i] - DisplayColumns(row[i])), ' ');
      if (i > 0) line += "  ";
      if (i == kAttempts && &row != &rows.front()) line += padding;
      line += row[i];
      if (i + 1 < row.size() && !(i == kAttempts && &row != &rows.front())) line += padding;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    table += line;
    table += '\n';
  }
  return table;
}

std::string HistoryJsonLines(const std::vector<history::Record>& records) {
  std::string lines;
  for (const history::Record& record : records) {
    auto optional = [](const std::optional<std::string>& text) {
      return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    const nlohmann::ordered_json object = {
        {"started", record.started},
        {"ended", record.ended},
        {"frontend", record.frontend},
        {"version", record.version},
        {"address", record.address},
        {"port", record.port},
        {"target", record.target},
        {"image", record.image},
        {"size", record.size},
        {"sha256", record.sha256},
        {"outcome", record.outcome},
        {"message", optional(record.message)},
        {"detail", optional(record.detail)},
        {"attempts", record.attempts},
        {"upload_seconds", record.upload_seconds},
        {"restart_requested", record.restart_requested},
        {"restarted", record.restarted},
    };
    lines += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    lines += '\n';
  }
  return lines;
}

std::string HistoryCsv(const std::vector<history::Record>& records) {
  std::string csv =
      "address,port,target,started,ended,frontend,version,image,size,sha256,outcome,message,"
      "detail,attempts,upload_seconds,restart_requested,restarted\n";
  for (const history::Record& record : records) {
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
                                               Number(record.upload_seconds),
                                               Bool(record.restart_requested),
                                               Bool(record.restarted)};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) csv += ',';
      csv += cells[i];
    }
    csv += '\n';
  }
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
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 pops from the back
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help
      console.out << app.help();
      return kSucceeded;
    }
    console.err << app.get_name() << ": " << error.what() << "\n"
                << "Run with --help for the options.\n";
    return kUsage;
  }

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
  std::vector<history::Record> records;
  std::error_code failure;
  // No history yet is an empty one; looking must not make the file.
  if (std::filesystem::exists(file, failure)) {
    std::string error;
    std::unique_ptr<history::Store> store = history::Store::Open(file, error);
    std::optional<std::vector<history::Record>> found;
    if (store) found = store->Query(filter, error);
    if (!found) {
      console.err << "remote-upgrade-cli history: " << error << "\n";
      return kFailed;
    }
    records = std::move(*found);
  } else if (failure) {
    console.err << "remote-upgrade-cli history: " << net::PathToUtf8(file) << ": "
                << failure.message() << "\n";
    return kFailed;
  }
  if (options.latest) {
    records = LatestOfEachDevice(std::move(records));
    if (!options.outcomes.empty()) {
      std::erase_if(records, [&](const history::Record& record) {
        return std::find(options.outcomes.begin(), options.outcomes.end(), record.outcome) ==
               options.outcomes.end();
      });
    }
    if (options.limit > 0 && records.size() > static_cast<std::size_t>(options.limit))
      records.resize(static_cast<std::size_t>(options.limit));
  }

  const std::string text = options.json  ? HistoryJsonLines(records)
                           : options.csv ? HistoryCsv(records)
                                         : HistoryTable(records);
  console.out << text << std::flush;
  return console.out ? kSucceeded : kFailed;
}

}  // namespace cli
