// CSV as we write it for people: a cell that a spreadsheet could take for a formula is made
// plain text, and every file opens in a spreadsheet with its Chinese intact.
#pragma once

#include <string>
#include <string_view>

namespace upgrade {

// Spreadsheet programs show Chinese only with it; every CSV for people starts with it.
inline constexpr std::string_view kCsvByteOrderMark = "\xEF\xBB\xBF";
// Spreadsheet programs on Windows expect it, and every other reader takes it.
inline constexpr std::string_view kCsvLineEnd = "\r\n";

// One CSV cell. A spreadsheet runs a cell that begins with =, +, -, @, a tab or a carriage
// return as a formula (an image named "=HYPERLINK(...)" would be a live link), so such a cell
// gets a leading ' that makes it text; then it is quoted when it holds a separator, a quote or
// a line break.
std::string CsvCell(std::string_view text);

// A cell as read back: the ' that CsvCell put before such a beginning is taken off again, so
// that what we wrote reads back as it was.
std::string_view CsvCellValue(std::string_view cell);

}  // namespace upgrade
