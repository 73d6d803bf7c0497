/*
 * Turns stored history records into text for people and for spreadsheets. On screen, a time goes
 * through StoredTime and the offset that TimeText keeps, and what does not parse falls back to
 * ShownText, which escapes control characters. For CSV, CsvStart gives the header and AppendCsvRow
 * adds rows whose cells must stay in the header's order. MessageIn and DetailIn both ask FailureOf
 * first and use the stored texts only when it yields nothing.
 */
#include "history/history_text.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "net/local_time.h"
#include "net/utf8_text.h"
#include "upgrade/csv.h"

namespace history {
namespace {

// Digits only, exactly `count` of them.
std::optional<int> Number(std::string_view text, std::size_t count) {
  // The exact length is what keeps the sum below from overflowing: callers ask for 2 or 4 digits.
  // Signs and spaces are refused like letters.
  if (text.size() != count) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A cell of the CSV: UTF-8, one record to a line (for line-based tools and the device list's
// reader).
std::string CsvCell(std::string_view text) {
  // Line breaks go before the quoting, one space for each character: "a\r\nb" becomes "a", two
  // spaces, "b".
  std::string cell = net::ValidUtf8(text);
  for (char& c : cell)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return upgrade::CsvCell(cell);
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// The shortest text that reads back as the same number.
std::string NumberText(double value) {
  // The shortest form of a double takes at most 24 characters, so 32 cannot run out and the error
  // code needs no look. to_chars ignores the locale, so the decimal point never turns into a comma
  // that would split the cell.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// These 19 names and the two that CsvStart appends match, in order, the 21 cells of AppendCsvRow;
// a column added to one must be added to the other.
constexpr char kCsvHeader[] =
    "address,port,target,started,ended,frontend,version,image,size,sha256,outcome,message,"
    "detail,attempts,upload_seconds,restart_requested,restarted,returned,return_seconds";

}  // namespace

std::string ShownText(std::string_view text) {
  const std::string valid = net::ValidUtf8(text);
  std::string cell;
  cell.reserve(valid.size());
  auto escape = [&](unsigned char code) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(code));
    cell += escaped;
  };
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so this test cannot hit the
    // middle of one.
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // The increment consumes the second byte, so U+0085 (C2 85) comes out as one "\x85". From C2
      // A0 on, the characters are printable and copied as they are.
      escape(static_cast<unsigned char>(valid[++i]));  // U+0080 to U+009F: C2 80 to C2 9F
    } else {
      cell += valid[i];
    }
  }
  return cell;
}

std::optional<std::chrono::sys_seconds> StoredTime(std::string_view iso) {
  // The length is tested first because the fixed positions are indexed right after. Nothing past
  // the 19th character is read, so ".120Z" is dropped and the time is in whole seconds.
  if (iso.size() < 19 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' ||
      iso[16] != ':')
    return std::nullopt;
  const auto year = Number(iso.substr(0, 4), 4);
  const auto month = Number(iso.substr(5, 2), 2);
  const auto day = Number(iso.substr(8, 2), 2);
  const auto hour = Number(iso.substr(11, 2), 2);
  const auto minute = Number(iso.substr(14, 2), 2);
  const auto second = Number(iso.substr(17, 2), 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Refuses dates that have the right digits but do not exist, such as 2026-02-30.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second};
}

OffsetOf SystemOffset() {
  return [](std::chrono::sys_seconds time) { return net::LocalOffset(time); };
}

TimeText::TimeText(bool utc, bool seconds, OffsetOf offsetOf)
    : utc_(utc), seconds_(seconds), offsetOf_(std::move(offsetOf)) {}

std::string TimeText::operator()(std::string_view iso) {
  const std::optional<std::chrono::sys_seconds> time = StoredTime(iso);
  if (!time) return ShownText(iso);
  if (utc_) {
    // StoredTime has accepted the text, so it has at least 19 characters and these slices are in
    // range: 8 characters from position 11 give "09:14:03", 5 give "09:14".
    std::string text(iso.substr(0, 10));
    text += ' ';
    text += iso.substr(11, seconds_ ? 8 : 5);
    return text;
  }
  const auto minute = std::chrono::floor<std::chrono::minutes>(*time);
  // `minute_` starts empty, so the first call asks for the offset. When none is known, zero is
  // used and shown as "+00:00". The call changes both members, so threads sharing one object need
  // a lock.
  if (minute != minute_) {
    minute_ = minute;
    offset_ = offsetOf_(*time).value_or(std::chrono::seconds{0});
  }
  // The offset is added before the day is split off, so the date moves too: 20:00 UTC on 5 January
  // at +08:00 shows as 04:00 on the 6th.
  const std::chrono::sys_seconds local = *time + offset_;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{local - day};
  // The sign is printed separately, so the parts are taken from the absolute value: -12600 s gives
  // 210 minutes, shown as "-03:30".
  const int minutes = static_cast<int>(std::abs(offset_.count()) / 60 % (24 * 60));
  char seconds[8] = "";
  if (seconds_)
    std::snprintf(seconds, sizeof seconds, ":%02d", static_cast<int>(clock.seconds().count()));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d%s %c%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), seconds, offset_.count() < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

std::string CsvStart(bool with_state) {
  return std::string(upgrade::kCsvByteOrderMark) + kCsvHeader + ",cause,cause_values" +
         (with_state ? ",state" : "") + std::string(upgrade::kCsvLineEnd);
}

void AppendCsvRow(std::string& out, const Record& record, std::string_view state) {
  // The failure's code came later: after the fields scripts read before it, and before the
  // state, which scripts take as the last cell.
  const std::array<std::string, 21> cells = {
      CsvCell(record.address),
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
      Bool(record.restarted),
      record.returned ? Bool(*record.returned) : "",
      record.return_seconds ? NumberText(*record.return_seconds) : "",
      CsvCell(record.cause.value_or("")),
      CsvCell(record.cause_values.value_or(""))};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += cells[i];
  }
  // `state` goes in as given, without CsvCell, so it must hold no comma, quote or line break. An
  // empty one adds no cell at all, so under a header made with the state column each row needs a
  // state.
  if (!state.empty()) {
    out += ',';
    out += state;
  }
  out += upgrade::kCsvLineEnd;
}

std::optional<upgrade::Failure> FailureOf(const Record& record) {
  // The code alone is not enough: the message is passed along with it. Missing values or detail
  // count as empty text.
  if (!record.cause || !record.message) return std::nullopt;
  return upgrade::FailureFromCode(*record.message,
                                  {*record.cause, record.cause_values.value_or("")},
                                  record.detail.value_or(""));
}

std::string MessageIn(upgrade::Language language, const Record& record) {
  if (const std::optional<upgrade::Failure> failure = FailureOf(record)) {
    return upgrade::StepIn(language, failure->step);
  }
  return upgrade::MessageIn(language, record.message.value_or(""));
}

std::string DetailIn(upgrade::Language language, const Record& record) {
  if (const std::optional<upgrade::Failure> failure = FailureOf(record)) {
    return upgrade::DetailOf(language, *failure);
  }
  return upgrade::DetailIn(language, record.message.value_or(""), record.detail.value_or(""));
}

}  // namespace history
