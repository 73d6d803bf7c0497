// remote-upgrade-cli history: the upgrade history, newest first, as a table to read or as JSON
// lines or CSV for other programs (the CSV is also a device list: --devices takes it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_app.h"
#include "history/history.h"

namespace cli {

// `args` are the ones after the word "history". Exit status 0; 1 when the history cannot be
// read (or the output cannot be written); 2 for a usage error.
int RunHistoryCommand(const std::vector<std::string>& args, Console console);

// A date or time as the history's times start with: "2026-01-05", "2026-01-05T09:14",
// "2026-01-05 09:14:03", with or without milliseconds and a final Z, all UTC; nothing when the
// text is no such date or time.
std::optional<std::string> SinceTime(std::string_view text);
// The same texts, as the last moment they name: a date alone is its whole day, a minute or a
// second the whole of it ("2026-01-05" is "2026-01-05T23:59:59.999Z").
std::optional<std::string> UntilTime(std::string_view text);

// The three ways of showing records: a table aligned by display width (the start in local time
// with its offset from UTC, or in UTC), control characters shown escaped; one JSON object per
// line; CSV for spreadsheets (a byte-order mark, CRLF line ends, no cell a formula) with a
// header, the device's columns first.
// Below 100 columns (`columns`; 0: unknown, the full table) the narrow form: the started time,
// device, target, outcome and attempts, then the image, message and detail on lines of their
// own, indented.
// The message and detail are said in `language`.
std::string HistoryTable(const std::vector<history::Record>& records, bool utc = false,
                         int columns = 0, upgrade::Language language = upgrade::Language::kEnglish);
std::string HistoryJsonLines(const std::vector<history::Record>& records);
std::string HistoryCsv(const std::vector<history::Record>& records);

}  // namespace cli
