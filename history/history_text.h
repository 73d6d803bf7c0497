// How the history's records are shown to people and written for spreadsheets, once for every
// front end: the command line's `history` table and `--csv`, and the windows' history.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "history/history.h"
#include "upgrade/spoken_text.h"

namespace history {

// A cell as shown on screen: UTF-8 (bytes that are not become U+FFFD) with every control
// character written out ("\x1b"), so that a file name or a device's message can neither move a
// terminal's cursor nor retitle or clear it, nor break a window's row. C1 controls (U+0080 to
// U+009F) count too: some terminals act on them.
std::string ShownText(std::string_view text);

// The history's own times, "2026-01-05T09:14:03.120Z"; nothing for any other text.
std::optional<std::chrono::sys_seconds> StoredTime(std::string_view iso);

// The local offset from UTC at a moment (net::LocalOffset); tests give a zone of their own.
using OffsetOf = std::function<std::optional<std::chrono::seconds>(std::chrono::sys_seconds)>;
OffsetOf SystemOffset();

// How a stored time is shown: "2026-01-05 17:14:03 +08:00" in the computer's zone with its
// offset, or "2026-01-05 09:14:03" in UTC; without the seconds where a window has no room for
// them. A text that is no stored time is shown as it is, escaped. The system is asked the
// offset once for each minute of the history at most: records come in time order, a batch's
// many to a minute, and zones change their offset on whole minutes.
class TimeText {
 public:
  TimeText(bool utc, bool seconds, OffsetOf offsetOf = SystemOffset());

  std::string operator()(std::string_view iso);

 private:
  const bool utc_;
  const bool seconds_;
  const OffsetOf offsetOf_;
  std::optional<std::chrono::sys_time<std::chrono::minutes>> minute_;
  std::chrono::seconds offset_{0};
};

// The start of `history --csv`: a byte-order mark (spreadsheets show Chinese only with it) and
// the header row, the device's columns first so that `--devices` takes the file as a list;
// `with_state` adds a last column, the device's state against an image (`--not-image`).
std::string CsvStart(bool with_state = false);
// One record as a CSV row of UTF-8 cells, CRLF-ended: quoted as RFC 4180 says, a cell a
// spreadsheet would run as a formula made text, line breaks inside a cell made spaces, UTC
// times, true and false, empty where a value is missing. A `state` given is the last cell.
void AppendCsvRow(std::string& out, const Record& record, std::string_view state = {});

// A record's failed step and detail in `language`, said from its failure code; a record of an
// older release, which has none, is read back from its texts (upgrade::MessageIn, DetailIn).
std::string MessageIn(upgrade::Language language, const Record& record);
std::string DetailIn(upgrade::Language language, const Record& record);
// The failure a record's code and texts say; nothing for a record without a code.
std::optional<upgrade::Failure> FailureOf(const Record& record);

}  // namespace history
