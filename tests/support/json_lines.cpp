/*
 * Splits the text with Lines() and parses each piece in order; an empty line throws too.
 */
#include "tests/support/json_lines.h"

#include "tests/support/files.h"

namespace testing_support {

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> events;
  for (const std::string& line : Lines(text)) events.push_back(nlohmann::json::parse(line));
  return events;
}

}  // namespace testing_support
