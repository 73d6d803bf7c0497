/*
 * Turns the counts and records of a batch into the texts that sum it up: a summary line in English
 * or Chinese, the counts as JSON, and a list naming devices that were not upgraded. The functions
 * share no state and print nothing themselves; they return text, lines or JSON, and JsonText is
 * the step that serializes JSON.
 */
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
  // A negative indent gives one line without breaks, and `false` leaves characters outside ASCII
  // as UTF-8 instead of escaping them.
  return json.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

// The first four counts are said even at zero, the rest only above zero. Counts of 3, 1, 0 and 2
// read "upgraded 3, failed 1, interrupted 0, not started 2".
std::string SummaryLine(const upgrade::FleetCounts& counts, upgrade::Language language) {
  if (language == upgrade::Language::kChinese) {
    const auto part = [](const char* name, int count) { return name + std::to_string(count); };
    return part("已升级 ", counts.upgraded) + part("，失败 ", counts.failed) +
           part("，已中断 ", counts.interrupted) + part("，未开始 ", counts.not_started) +
           (counts.unknown > 0 ? part("，结果未知 ", counts.unknown) : "") +
           (counts.skipped > 0 ? part("，已跳过 ", counts.skipped) : "") +
           (counts.restarted > 0 ? part("，已重启 ", counts.restarted) : "");
  }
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
    // records runs parallel to devices and must be at least as long: one index means the same
    // device in both.
    const upgrade::DeviceRecord& record = report.records[i];
    if (record.outcome == upgrade::DeviceOutcome::kUpgraded ||
        record.outcome == upgrade::DeviceOutcome::kNotStarted ||
        record.outcome == upgrade::DeviceOutcome::kSkipped ||
        record.outcome == upgrade::DeviceOutcome::kRestarted) {
      continue;
    }
    // Counting goes on past the limit so that the last line can say how many are left: 25 failures
    // give 20 lines and "5 more".
    if (++count > kFailuresNamed) continue;
    const bool chinese = language == upgrade::Language::kChinese;
    std::string line =
        "  " + report.devices[i].Name() + " " + upgrade::OutcomeIn(language, record.outcome);
    // A recorded failure comes before the message; with neither, the line ends at the outcome.
    if (record.failure) {
      line += (chinese ? "：" : ": ") + upgrade::StepIn(language, record.failure->step);
    } else if (!record.message.empty()) {
      line += (chinese ? "：" : ": ") + upgrade::MessageIn(language, record.message);
    }
    lines.push_back(std::move(line));
  }
  const bool chinese = language == upgrade::Language::kChinese;
  if (count > kFailuresNamed) {
    const std::string more = std::to_string(count - kFailuresNamed);
    lines.push_back(
        chinese ? "  ……另有 " + more + " 台：" +
                      (have_report ? "见报告" : "加上 --report FILE 可得完整列表")
                : "  ... and " + more + " more: " +
                      (have_report ? "see the report" : "give --report FILE for the whole list"));
  }
  // Added last, because the list has to stay empty when there is no device to name.
  if (!lines.empty()) lines.insert(lines.begin(), chinese ? "未升级：" : "not upgraded:");
  return lines;
}

}  // namespace cli
