#include "cli/report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "net/socket.h"
#include "net/utf8_text.h"

namespace cli {

using nlohmann::ordered_json;

std::string JsonText(const ordered_json& json, int indent) {
  return json.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

std::string SummaryLine(const upgrade::FleetCounts& counts) {
  return "upgraded " + std::to_string(counts.upgraded) + ", failed " +
         std::to_string(counts.failed) + ", interrupted " + std::to_string(counts.interrupted) +
         ", not started " + std::to_string(counts.not_started) +
         (counts.unknown > 0 ? ", unknown " + std::to_string(counts.unknown) : "") +
         (counts.skipped > 0 ? ", skipped " + std::to_string(counts.skipped) : "") +
         (counts.restarted > 0 ? ", restarted " + std::to_string(counts.restarted) : "");
}

ordered_json SummaryJson(const upgrade::FleetCounts& counts) {
  ordered_json summary = {{"event", "summary"},
                          {"upgraded", counts.upgraded},
                          {"failed", counts.failed},
                          {"interrupted", counts.interrupted},
                          {"not-started", counts.not_started},
                          {"unknown", counts.unknown},
                          {"skipped", counts.skipped}};
  // Said when there are any, after what scripts have always read.
  if (counts.restarted > 0) summary["restarted"] = counts.restarted;
  if (counts.not_restarted > 0) summary["not-restarted"] = counts.not_restarted;
  return summary;
}

std::vector<std::string> FailureLines(const upgrade::FleetReport& report, bool have_report,
                                      upgrade::Language language) {
  std::vector<std::string> lines;
  std::size_t count = 0;
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    const upgrade::DeviceRecord& record = report.records[i];
    if (record.outcome == upgrade::DeviceOutcome::kUpgraded ||
        record.outcome == upgrade::DeviceOutcome::kNotStarted ||
        record.outcome == upgrade::DeviceOutcome::kSkipped ||
        record.outcome == upgrade::DeviceOutcome::kRestarted) {
      continue;
    }
    if (++count > kFailuresNamed) continue;
    std::string line =
        "  " + report.devices[i].Name() + " " + std::string(upgrade::OutcomeName(record.outcome));
    if (!record.message.empty()) line += ": " + upgrade::MessageIn(language, record.message);
    lines.push_back(std::move(line));
  }
  if (count > kFailuresNamed) {
    lines.push_back("  ... and " + std::to_string(count - kFailuresNamed) + " more: " +
                    (have_report ? "see the report" : "give --report FILE for the whole list"));
  }
  if (!lines.empty()) lines.insert(lines.begin(), "not upgraded:");
  return lines;
}

}  // namespace cli
