#include "cli/history_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <sstream>
#include <vector>

#include "cli/batch_cli.h"
#include "cli/console.h"
#include "cli/output.h"
#include "history/device_state.h"
#include "history/history_text.h"
#include "net/sha256.h"
#include "net/socket.h"
#include "net/utf8_text.h"

namespace cli {
namespace {

// The words a record's outcome can be: the report's.
constexpr std::array<std::string_view, 7> kOutcomes = {
    "upgraded", "failed", "skipped", "interrupted", "unknown", "not-started", "restarted"};

struct HistoryOptions {
  std::string device;
  std::string image;
  std::string not_image;
  std::vector<std::string> outcomes;
  std::string since;
  std::string until;
  int limit = 0;
  bool latest = false;
  bool not_restarted = false;
  bool json = false;
  bool csv = false;
  bool utc = false;
  std::string file;
};

int Usage(Console console, const std::string& what) {
  console.err << "remote-upgrade-cli history: " << Printable(what) << "\n";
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

const char* Bool(bool value) { return value ? "true" : "false"; }

// A date or time the user gave (UTC), its fields and how much of it was given.
struct GivenTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  enum class Unit { kDay, kMinute, kSecond, kMillisecond } unit = Unit::kDay;

  std::string Text() const {
    char normal[32];
    std::snprintf(normal, sizeof normal, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day,
                  hour, minute, second, millisecond);
    return normal;
  }
};

std::optional<GivenTime> ParseGivenTime(std::string_view text) {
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
  GivenTime given;
  given.year = *year;
  given.month = *month;
  given.day = *day;
  if (text.size() > 10) {
    // "T09:14", "T09:14:03", "T09:14:03.120", or with a space for the T.
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const std::string_view clock = text.substr(11);
    if (clock.size() != 5 && clock.size() != 8 && clock.size() != 12) return std::nullopt;
    const auto h = Number(clock.substr(0, 2), 2);
    const auto m = Number(clock.substr(3, 2), 2);
    if (clock[2] != ':' || !h || !m || *h > 23 || *m > 59) return std::nullopt;
    given.hour = *h;
    given.minute = *m;
    given.unit = GivenTime::Unit::kMinute;
    if (clock.size() >= 8) {
      const auto s = Number(clock.substr(6, 2), 2);
      if (clock[5] != ':' || !s || *s > 59) return std::nullopt;
      given.second = *s;
      given.unit = GivenTime::Unit::kSecond;
    }
    if (clock.size() == 12) {
      const auto ms = Number(clock.substr(9, 3), 3);
      if (clock[8] != '.' || !ms) return std::nullopt;
      given.millisecond = *ms;
      given.unit = GivenTime::Unit::kMillisecond;
    }
  }
  return given;
}

}  // namespace

std::optional<std::string> SinceTime(std::string_view text) {
  const std::optional<GivenTime> given = ParseGivenTime(text);
  if (!given) return std::nullopt;
  return given->Text();
}

std::optional<std::string> UntilTime(std::string_view text) {
  std::optional<GivenTime> given = ParseGivenTime(text);
  if (!given) return std::nullopt;
  using Unit = GivenTime::Unit;
  if (given->unit == Unit::kDay) {
    given->hour = 23;
    given->minute = 59;
  }
  if (given->unit <= Unit::kMinute) given->second = 59;
  if (given->unit <= Unit::kSecond) given->millisecond = 999;
  return given->Text();
}

namespace {

constexpr std::size_t kColumns = 9;  // at most: the state's only with --not-image
constexpr std::size_t kOutcome = 3;  // the state comes after it
// Below this many columns a row's image, message and detail go on a line of their own, under
// the columns that fit: a row of all of them wraps over two or three lines there.
constexpr int kNarrowTable = 100;
constexpr std::string_view kNarrowIndent = "    ";
// Rows held before they are printed: a long history starts printing at once, and stops being
// read once nobody reads what is printed.
constexpr std::size_t kTablePage = 1000;

// A line of the table before its columns are known: its cells one after another in one string,
// and each one's width on a terminal.
struct TableRow {
  std::string text;
  std::array<std::uint32_t, kColumns> ends{};
  std::array<int, kColumns> widths{};
  std::size_t count = 0;

  explicit TableRow(const std::vector<std::string_view>& cells) : count(cells.size()) {
    for (std::size_t i = 0; i < count; ++i) {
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

// A record's outcome word in the reader's language; a word of no outcome as it is.
std::string OutcomeText(upgrade::Language language, std::string_view word) {
  using upgrade::DeviceOutcome;
  for (const DeviceOutcome outcome :
       {DeviceOutcome::kNotStarted, DeviceOutcome::kUpgraded, DeviceOutcome::kFailed,
        DeviceOutcome::kInterrupted, DeviceOutcome::kUnknown, DeviceOutcome::kSkipped,
        DeviceOutcome::kRestarted}) {
    if (upgrade::OutcomeName(outcome) == word) return upgrade::OutcomeIn(language, outcome);
  }
  return std::string(word);
}

// With a state (empty: none), it comes after the outcome.
TableRow TableRowOf(const history::Record& record, std::string_view state, history::TimeText& shown,
                    upgrade::Language language) {
  const std::string device = history::ShownText(record.address) + ":" + std::to_string(record.port);
  const std::string attempts = std::to_string(record.attempts);
  const std::string started = shown(record.started);
  const std::string target = history::ShownText(record.target);
  const std::string outcome = history::ShownText(OutcomeText(language, record.outcome));
  const std::string image = history::ShownText(record.image);
  // The reader's language, from the record's failure code: never one language in one cell and
  // another in the next.
  const std::string message = history::ShownText(history::MessageIn(language, record));
  const std::string detail = history::ShownText(history::DetailIn(language, record));
  std::vector<std::string_view> cells = {started,  device, target,  outcome,
                                         attempts, image,  message, detail};
  if (!state.empty()) cells.insert(cells.begin() + kOutcome + 1, state);
  return TableRow(cells);
}

// The table, a page of rows at a time, each column as wide on a terminal as its widest cell so
// far: every row of a page lines up, and a later page may only widen a column. Handed to
// `write_out` a large piece at a time; false from it stops the table.
class TableWriter {
 public:
  TableWriter(bool utc, int columns, std::function<bool(const std::string&)> write_out,
              upgrade::Language language, bool with_state = false)
      : language_(language),
        columns_(columns),
        narrow_(columns > 0 && columns < kNarrowTable),
        shown_(utc, true),
        write_out_(std::move(write_out)),
        header_(Header(utc, with_state, language)),
        widths_(header_.widths),
        attempts_(with_state ? kOutcome + 2 : kOutcome + 1) {}

  bool Add(const history::Record& record, std::string_view state = {}) {
    rows_.push_back(TableRowOf(record, state, shown_, language_));
    return rows_.size() < kTablePage || Print();
  }
  bool Finish() { return Print(); }

 private:
  static TableRow Header(bool utc, bool with_state, upgrade::Language language) {
    // The history window's column titles under Chinese.
    if (language == upgrade::Language::kChinese) {
      std::vector<std::string_view> cells = {utc ? "开始时间（UTC）" : "开始时间",
                                             "设备",
                                             "目标",
                                             "结果",
                                             "尝试",
                                             "镜像",
                                             "信息",
                                             "原因"};
      if (with_state) cells.insert(cells.begin() + kOutcome + 1, "状态");
      return TableRow(cells);
    }
    std::vector<std::string_view> cells = {utc ? "STARTED (UTC)" : "STARTED",
                                           "DEVICE",
                                           "TARGET",
                                           "OUTCOME",
                                           "ATTEMPTS",
                                           "IMAGE",
                                           "MESSAGE",
                                           "DETAIL"};
    if (with_state) cells.insert(cells.begin() + kOutcome + 1, "STATE");
    return TableRow(cells);
  }

  bool Print() {
    const std::size_t columns = header_.count;
    for (const TableRow& row : rows_)
      for (std::size_t i = 0; i < columns; ++i) widths_[i] = std::max(widths_[i], row.widths[i]);
    std::string table;
    bool going = true;
    auto write = [&](const TableRow& row, bool numbers_right) {
      if (table.size() >= (1 << 16)) {
        going = write_out_(table);
        table.clear();
      }
      const std::size_t start = table.size();
      // A narrow table shows the columns up to the attempts; the rest go on lines below.
      const std::size_t shown = narrow_ ? attempts_ + 1 : columns;
      for (std::size_t i = 0; i < shown; ++i) {
        const auto padding = static_cast<std::size_t>(widths_[i] - row.widths[i]);
        if (i > 0) table += "  ";
        const bool right = numbers_right && i == attempts_;
        if (right) table.append(padding, ' ');
        table += row.Cell(i);
        if (!right && i + 1 < shown) table.append(padding, ' ');
      }
      while (table.size() > start && table.back() == ' ') table.pop_back();
      table += '\n';
      if (narrow_ && numbers_right) table += DetailLines(row);
    };
    if (!header_written_) write(header_, false);
    header_written_ = true;
    for (const TableRow& row : rows_) {
      if (!going) break;
      write(row, true);
    }
    rows_.clear();
    return going && write_out_(table);
  }

  // A narrow table's second line: the image, then the message and its detail, broken between
  // words to the terminal's width.
  std::string DetailLines(const TableRow& row) const {
    std::string details(row.Cell(attempts_ + 1));
    if (!row.Cell(attempts_ + 2).empty()) details += "; " + std::string(row.Cell(attempts_ + 2));
    if (!row.Cell(attempts_ + 3).empty()) details += ": " + std::string(row.Cell(attempts_ + 3));
    if (details.empty()) return {};
    const int width = columns_ - 1 - static_cast<int>(kNarrowIndent.size());
    std::string lines;
    std::istringstream wrapped(WrapWords(details, width));
    for (std::string line; std::getline(wrapped, line);) {
      lines += kNarrowIndent;
      lines += line + "\n";
    }
    return lines;
  }

  const upgrade::Language language_;
  const int columns_;
  const bool narrow_;
  history::TimeText shown_;
  const std::function<bool(const std::string&)> write_out_;
  const TableRow header_;
  std::array<int, kColumns> widths_;
  const std::size_t attempts_;  // a number: aligned on the right, below its heading
  std::vector<TableRow> rows_;
  bool header_written_ = false;
};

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

// With a state (empty: none), the last field.
void AppendJsonLine(std::string& out, const history::Record& record, std::string_view state = {}) {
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
  number("returned", record.returned ? Bool(*record.returned) : "null");
  number("return_seconds", record.return_seconds ? NumberText(*record.return_seconds) : "null");
  optional("cause", record.cause);
  optional("cause_values", record.cause_values);
  // Last, as scripts have always found it.
  if (!state.empty()) text("state", state);
  out += "}\n";
}

}  // namespace

std::string HistoryTable(const std::vector<history::Record>& records, bool utc, int columns,
                         upgrade::Language language) {
  std::string table;
  TableWriter writer(
      utc, columns,
      [&](const std::string& piece) {
        table += piece;
        return true;
      },
      language);
  for (const history::Record& record : records) writer.Add(record);
  writer.Finish();
  return table;
}

std::string HistoryJsonLines(const std::vector<history::Record>& records) {
  std::string lines;
  for (const history::Record& record : records) AppendJsonLine(lines, record);
  return lines;
}

std::string HistoryCsv(const std::vector<history::Record>& records) {
  std::string csv = history::CsvStart();
  for (const history::Record& record : records) history::AppendCsvRow(csv, record);
  return csv;
}

int RunHistoryCommand(const std::vector<std::string>& args, Console console) {
  HistoryOptions options;
  CLI::App app{"Shows the upgrade history, newest first."};
  app.name("remote-upgrade-cli history");
  app.add_option("--device", options.device, "Only this device: ADDRESS or ADDRESS:PORT");
  auto* image = app.add_option("--image", options.image,
                               "Only this image: its file name (as given, or the last part of "
                               "the path given) or its SHA-256");
  app.add_option("--outcome", options.outcomes,
                 "Only these outcomes (give it again, or separate with commas): upgraded, "
                 "failed, skipped, interrupted, unknown, not-started, restarted")
      ->delimiter(',');
  app.add_option("--since", options.since,
                 "Only attempts started from this UTC date or time on: 2026-01-05, "
                 "2026-01-05T09:14, 2026-01-05T09:14:03Z");
  app.add_option("--until", options.until,
                 "Only attempts started up to this UTC date or time (a date alone: to the end "
                 "of that day), written as for --since");
  app.add_option("--limit", options.limit, "At most this many records")
      ->transform(WholeIn(upgrade::kHistoryLimit));
  app.add_flag("--latest", options.latest,
               "Each device (address, port and target) once, with its latest record that is "
               "not 'skipped', after --device, --image, --since and --until and before "
               "--outcome and --limit (with --image: what each device last had of that image)");
  app.add_option("--not-image", options.not_image,
                 "Each device that does not run this image (an image FILE, hashed, or its "
                 "SHA-256), with its state against it (a last column): awaiting-restart, "
                 "unverified, did-not-restart, not-back, failed, interrupted, unknown, "
                 "other-image, never; implies --latest")
      ->excludes(image);
  app.add_flag("--not-restarted", options.not_restarted,
               "Each device that has the image it was last upgraded with but was not restarted "
               "since (not asked, refused or unanswered: its new software runs only once it "
               "is restarted); implies --latest");
  auto* json = app.add_flag("--json", options.json, "One JSON object per line");
  auto* csv = app.add_flag("--csv", options.csv,
                           "CSV for spreadsheets with a header, starting with address,port,target "
                           "(--devices takes it as a device list)");
  json->excludes(csv);
  app.add_flag("--utc", options.utc, "The table's times in UTC instead of the computer's own");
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
                                " (upgraded, failed, skipped, interrupted, unknown, not-started, "
                                "restarted)");
  }
  if (!options.since.empty()) {
    filter.since = SinceTime(options.since);
    if (!filter.since)
      return Usage(console, "--since: not a date or time like 2026-01-05 or 2026-01-05T09:14: " +
                                options.since);
  }
  if (!options.until.empty()) {
    filter.until = UntilTime(options.until);
    if (!filter.until)
      return Usage(console, "--until: not a date or time like 2026-01-05 or 2026-01-05T09:14: " +
                                options.until);
  }
  // Both written alike (UTC, to the millisecond): their order is their text's.
  if (filter.since && filter.until && *filter.since > *filter.until)
    return Usage(console, "--since " + options.since + " is after --until " + options.until);
  std::optional<std::string> not_image;
  if (!options.not_image.empty()) {
    if (const auto given = net::FromHex(options.not_image)) {
      not_image = net::ToHex(*given);
    } else if (const auto digest = net::Sha256OfFile(net::PathFromUtf8(options.not_image))) {
      not_image = net::ToHex(*digest);
    } else {
      return Usage(console,
                   "--not-image: no image file to read, and not a SHA-256: " + options.not_image);
    }
  }
  filter.latest = options.latest || not_image || options.not_restarted;
  // What only the command knows (whether a record says its device runs an image) comes between
  // the store's latest records and the outcomes and limit, so those are applied here then.
  const bool picked_here = not_image || options.not_restarted;
  if (!picked_here) {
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
  std::string error;
  // Looking never writes: not even a history that does not exist yet is made.
  const std::unique_ptr<history::Store> store = history::Store::OpenReadOnly(file, error);
  if (!store) {
    console.err << "remote-upgrade-cli history: " << Printable(error) << "\n";
    return kFailed;
  }

  // Each record as it comes from the database, written in large pieces; once the output cannot
  // be written (a closed pipe: `history | head -1`), nothing more is read.
  auto write_out = [&](const std::string& piece) {
    console.out << piece;
    return static_cast<bool>(console.out);
  };
  // The CSV's line ends are CRLF on every system, written as they are.
  if (options.csv && &console.out == &std::cout) StandardOutputAsBytes();
  // What programs read stays UTF-8 whatever the terminal's codeset.
  if ((options.csv || options.json) && &console.out == &std::cout) StandardOutputInUtf8();
  // What a device is against the image, beside its latest record.
  const bool with_state = not_image.has_value();
  std::string text = options.csv ? history::CsvStart(with_state) : "";
  TableWriter table(options.utc, console.columns ? console.columns() : 0, write_out,
                    console.language, with_state);
  auto put = [&](const history::Record& record, std::string_view state) {
    if (options.json) {
      AppendJsonLine(text, record, state);
    } else if (options.csv) {
      history::AppendCsvRow(text, record, state);
    } else {
      return table.Add(record, state);
    }
    if (text.size() < (1 << 16)) return true;
    const bool going = write_out(text);
    text.clear();
    return going;
  };
  int kept = 0;
  // Each device once, by its state (history/device_state.h): against the image given, or for
  // --not-restarted alone, against the image each was last tried with.
  auto pick = [&](const history::Record& latest, const history::DeviceState& state) {
    if (not_image && history::RunsIt(state.state)) return true;
    if (options.not_restarted && state.state != history::State::kAwaitingRestart) return true;
    if (!options.outcomes.empty() && std::find(options.outcomes.begin(), options.outcomes.end(),
                                               latest.outcome) == options.outcomes.end())
      return true;
    if (options.limit > 0 && kept >= options.limit) return false;
    ++kept;
    return put(latest, with_state ? history::StateName(state.state) : std::string_view());
  };
  const bool read =
      picked_here
          ? history::EachDeviceState(*store, filter, not_image.value_or(""), pick, error)
          : store->Query(
                filter, [&](const history::Record& record) { return put(record, {}); }, error);
  if (!read) {
    console.err << "remote-upgrade-cli history: " << Printable(error) << "\n";
    return kFailed;
  }
  if (console.out && !options.json && !options.csv) table.Finish();
  if (console.out) console.out << text << std::flush;
  return console.out ? kSucceeded : kFailed;
}

}  // namespace cli
