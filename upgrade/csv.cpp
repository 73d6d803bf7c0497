/*
 * Writes a text as one CSV cell and takes the added formula guard off again when a cell is read.
 */
#include "upgrade/csv.h"

namespace upgrade {
namespace {

bool StartsFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

}  // namespace

std::string CsvCell(std::string_view text) {
  std::string cell;
  if (StartsFormula(text)) cell += '\'';
  cell += text;
  if (cell.find_first_of(",;\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string_view CsvCellValue(std::string_view cell) {
  // The apostrophe goes only before a formula character: '=1 becomes =1, but 'abc keeps its own.
  if (cell.size() >= 2 && cell.front() == '\'' && StartsFormula(cell.substr(1))) {
    cell.remove_prefix(1);
  }
  return cell;
}

}  // namespace upgrade
