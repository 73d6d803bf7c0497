#include "cli/report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "net/socket.h"
#include "net/utf8_text.h"

namespace cli {
namespace {

using nlohmann::ordered_json;

std::string TargetName(std::uint32_t target) {
  return target == protocol::TARGET_DSP ? "dsp" : "ipc";
}

std::string Iso8601(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  const std::tm* utc = std::gmtime(&seconds);  // the main thread alone calls this
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(millis));
  return full;
}

double Round3(double value) { return std::round(value * 1000) / 1000; }

}  // namespace

std::string JsonText(const ordered_json& json, int indent) {
  return json.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

std::string Duration(double seconds) {
  const auto total = static_cast<long long>(seconds + 0.5);
  std::ostringstream text;
  if (total >= 3600) text << total / 3600 << ':' << std::setw(2) << std::setfill('0');
  text << (total / 60) % 60 << ':' << std::setw(2) << std::setfill('0') << total % 60;
  return text.str();
}

std::string Speed(double bytes_per_s) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << bytes_per_s / (1024 * 1024) << " MiB/s";
  return text.str();
}

ordered_json ReportJson(const upgrade::FleetReport& report, const std::string& image_problem) {
  const upgrade::FleetCounts counts = report.Counts();
  ordered_json devices = ordered_json::array();
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    const upgrade::FleetDevice& device = report.devices[i];
    const upgrade::DeviceRecord& record = report.records[i];
    devices.push_back({
        {"address", device.address},
        {"port", *net::ParsePort(device.port)},
        {"target", TargetName(device.target)},
        {"outcome", std::string(upgrade::OutcomeName(record.outcome))},
        {"message", record.message.empty() ? ordered_json() : ordered_json(record.message)},
        {"detail", record.detail.empty() ? ordered_json() : ordered_json(record.detail)},
        {"attempts", record.attempts},
        {"upload_seconds", Round3(record.upload_seconds)},
        {"total_seconds", Round3(record.total_seconds)},
        {"restart_requested", record.restart_requested},
        {"restarted", record.restarted},
    });
  }
  ordered_json image = {{"path", net::PathToUtf8(report.image.path)}};
  if (image_problem.empty()) {
    image["size"] = report.image.size;
    image["sha256"] = net::ToHex(report.image.sha256);
  } else {
    image["size"] = nullptr;
    image["sha256"] = nullptr;
    image["error"] = upgrade::kOpenFileFailed;
    image["detail"] = image_problem;
  }
  return {
      {"image", image},
      {"started", Iso8601(report.started)},
      {"ended", Iso8601(report.ended)},
      {"interrupted", report.interrupted},
      {"summary",
       {{"upgraded", counts.upgraded},
        {"failed", counts.failed},
        {"interrupted", counts.interrupted},
        {"not-started", counts.not_started}}},
      {"devices", devices},
  };
}

std::string SummaryLine(const upgrade::FleetCounts& counts) {
  return "upgraded " + std::to_string(counts.upgraded) + ", failed " +
         std::to_string(counts.failed) + ", interrupted " + std::to_string(counts.interrupted) +
         ", not started " + std::to_string(counts.not_started);
}

ordered_json SummaryJson(const upgrade::FleetCounts& counts) {
  return {{"event", "summary"},
          {"upgraded", counts.upgraded},
          {"failed", counts.failed},
          {"interrupted", counts.interrupted},
          {"not-started", counts.not_started}};
}

std::vector<std::string> FailureLines(const upgrade::FleetReport& report, bool have_report) {
  std::vector<std::string> lines;
  std::size_t count = 0;
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    const upgrade::DeviceRecord& record = report.records[i];
    if (record.outcome == upgrade::DeviceOutcome::kUpgraded ||
        record.outcome == upgrade::DeviceOutcome::kNotStarted) {
      continue;
    }
    if (++count > kFailuresNamed) continue;
    std::string line =
        "  " + report.devices[i].Name() + " " + std::string(upgrade::OutcomeName(record.outcome));
    if (!record.message.empty()) line += ": " + record.message;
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
